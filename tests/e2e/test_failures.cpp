// The real binary against everything a user's folder and disk can throw at
// it: missing or extra arguments, songs that are not songs or are cut short,
// odd paths and thresholds, and a my.sm that cannot be written. Every case
// runs in a fresh folder and is judged on its exit status, standard output,
// standard error and what my.sm holds afterwards.
#include "tests/e2e/cli_harness.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

fs::path formats(const char *file) { return cli::testAudio() / file; }

// The test signal: 10 s, a beat every 0.5 s, both sides at 16384 on the beats.
const fs::path signalWav = formats("gen/wav-pcm16-stereo.wav");
const fs::path signalMp3 = formats("gen/mp3-cbr128-44k-stereo.mp3");

const std::string usage = "usage: stepchart SONG THRESHOLD\n";
const std::string plantedChart = "////an earlier chart\r\n#NOTES:\r\n";

// The version the Debian package carries, from its changelog's first line:
// "stepchart (1.0.0) unstable; ...".
std::string packageVersion() {
    const std::string changelog =
        cli::readFile(fs::path(STEPCHART_SOURCE_DIR) / "packaging/debian/changelog");
    const std::size_t open = changelog.find('('), close = changelog.find(')');
    return open < close && close != std::string::npos ? changelog.substr(open + 1, close - open - 1)
                                                      : "";
}

std::string cannotOpen(int code) {
    return "Can't open file\r\n(error code: " + std::to_string(code) + ")";
}

// The line on standard error that says why a song was refused.
std::string refused(const std::string &song, const std::string &reason) {
    return "stepchart: " + song + ": " + reason + "\n";
}
std::string refused(const char *file, const std::string &reason) {
    return refused(formats(file).string(), reason);
}
const std::string noFile = "no such file, or not a regular file";
const std::string notRead = "not a format it reads";

std::string failedWrite(int errorNumber) {
    return std::string("stepchart: my.sm: ") + std::strerror(errorNumber) + "\n";
}

void writeBytes(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string firstBytes(const fs::path &path, std::size_t count) {
    return cli::readFile(path).substr(0, count);
}

// A 16-bit PCM WAV file at 44100 Hz of these interleaved samples.
void writeWav(const fs::path &path, const std::vector<std::int16_t> &samples,
              std::uint16_t channels) {
    auto le = [](std::uint32_t value, int bytes) {
        std::string text;
        for (int i = 0; i < bytes; ++i)
            text += static_cast<char>((value >> (8 * i)) & 0xFF);
        return text;
    };
    const auto data = static_cast<std::uint32_t>(samples.size() * 2u);
    std::string wav = "RIFF" + le(36 + data, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) +
                      le(channels, 2) + le(44100, 4) + le(44100u * channels * 2u, 4) +
                      le(channels * 2u, 2) + le(16, 2) + "data" + le(data, 4);
    for (const std::int16_t sample : samples)
        wav += le(static_cast<std::uint16_t>(sample), 2);
    writeBytes(path, wav);
}

// A 16-bit PCM WAV file of `frames` frames of silence at 44100 Hz.
void writeSilentWav(const fs::path &path, std::uint32_t frames, std::uint16_t channels) {
    writeWav(path, std::vector<std::int16_t>(std::size_t{frames} * channels, 0), channels);
}

// The thresholds' song, 10 s with a beat every 0.5 s. Its left side is a
// square wave whose height steps at each beat through levels that part the
// thresholds the rows compare (0, 1, 5, 16383 and above 30000), so a text
// parsed to any other of them draws another chart; its right side is a 10 ms
// burst at 16384 on each beat, as the test signal's, which carries the tempo.
constexpr std::int16_t spreadLevels[] = {1, 3, 5, 6, 100, 16383, 16384, 30000};

void writeSpreadSong(const fs::path &path) {
    constexpr int rate = 44100, beat = rate / 2, burst = rate / 100;
    std::vector<std::int16_t> samples;
    samples.reserve(2u * 10u * rate);
    for (int n = 0; n < 10 * rate; ++n) {
        const std::int16_t level = spreadLevels[(n / beat) % std::size(spreadLevels)];
        samples.push_back((n / 50) % 2 == 0 ? level : static_cast<std::int16_t>(-level));
        const int m = n % beat;
        samples.push_back(m >= burst ? 0 : (m / 11) % 2 == 0 ? 16384 : -16384);
    }
    writeWav(path, samples, 2);
}

enum class Chart {
    Absent,    // no my.sm was there and none was made
    Untouched, // what was there before the run is still there, unchanged
    Kept,      // run twice: an earlier chart stays byte for byte, and
               // without one none appears
    Complete,  // the comment line, every tag and the rows of the echo
};

enum class Out { Empty, Rows, Text, StartsWith, EndsWith };
enum class Panels { Any, Some, None };

struct Case {
    const char *name;
    // Makes the case's files in the folder; returns the arguments.
    std::function<Args(const fs::path &)> prepare;
    int status;
    Out out;
    std::string outText = {}; // for Out::Text and Out::StartsWith
    std::string err = {};
    // True when standard error need only start with `err` (a note whose
    // times depend on the encoder's bytes). Notes say where a song was
    // damaged or cut.
    bool errStartsWith = false;
    Chart chart = Chart::Complete;
    // For a complete chart: the comment line after piece 1 (unchecked when
    // empty), or the length piece it must hold, one of a few.
    std::string comment = {};
    std::vector<std::string> length = {};
    // A run whose my.sm and standard output must be the same bytes, the
    // song's path aside.
    std::function<Args(const fs::path &)> sameAs = nullptr;
    Panels panels = Panels::Any;
    // Run as an unprivileged user, after `restrict` takes permissions away.
    bool needsPermissions = false;
    std::function<void(const fs::path &)> restrict = nullptr;
    // The folder is a file system of its own with no room left beside the earlier chart.
    bool smallDisk = false;
    // Run the test build of the program (with its seams), these added to
    // its environment.
    std::vector<std::string> seamEnv = {};
};

std::function<Args(const fs::path &)> song(const fs::path &path, std::string threshold = "20000") {
    return [=](const fs::path &) { return Args{path.string(), threshold}; };
}

// The thresholds' song written into the folder, given with this threshold.
std::function<Args(const fs::path &)> spreadSong(std::string threshold) {
    return [=](const fs::path &folder) {
        writeSpreadSong(folder / "levels.wav");
        return Args{"levels.wav", threshold};
    };
}

std::function<Args(const fs::path &)> args(Args list) {
    return [=](const fs::path &) { return list; };
}

// The song copied into the folder under `name` (a relative path, folders
// made as needed), given by that name.
std::function<Args(const fs::path &)> copiedAs(std::string name, fs::path source) {
    return [=](const fs::path &folder) {
        fs::create_directories((folder / name).parent_path());
        fs::copy_file(source, folder / name);
        return Args{name, "20000"};
    };
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
    if (from.empty())
        return text;
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

void plantChart(const fs::path &folder) { writeBytes(folder / "my.sm", plantedChart); }

// Names up to the longest a file system commonly holds (255 bytes), nested
// so that the whole path runs to about 2 KB.
std::string longPath() {
    std::string path;
    for (int level = 0; level < 8; ++level)
        path += std::string(250, static_cast<char>('a' + level)) + "/";
    return path + std::string(200, 's') + ".mp3";
}

std::vector<Case> cases() {
    const std::string longName = longPath();
    std::string tooLong;
    while (tooLong.size() < 5000)
        tooLong += std::string(200, 'x') + "/";
    tooLong += "song.mp3";

    return {
        // Arguments.
        {.name = "no arguments",
         .prepare = args({}),
         .status = 2,
         .out = Out::Empty,
         .err = usage,
         .chart = Chart::Absent},
        {.name = "no arguments, an earlier chart",
         .prepare =
             [](const fs::path &f) {
                 plantChart(f);
                 return Args{};
             },
         .status = 2,
         .out = Out::Empty,
         .err = usage,
         .chart = Chart::Untouched},
        {.name = "one argument",
         .prepare = args({signalWav.string()}),
         .status = 2,
         .out = Out::Empty,
         .err = usage,
         .chart = Chart::Absent},
        {.name = "one argument, an earlier chart",
         .prepare =
             [](const fs::path &f) {
                 plantChart(f);
                 return Args{signalWav.string()};
             },
         .status = 2,
         .out = Out::Empty,
         .err = usage,
         .chart = Chart::Untouched},
        // Asked for alone, help and the version go to standard output.
        {.name = "--help",
         .prepare = args({"--help"}),
         .status = 0,
         .out = Out::StartsWith,
         .outText = usage,
         .chart = Chart::Absent},
        {.name = "--help, an earlier chart",
         .prepare =
             [](const fs::path &f) {
                 plantChart(f);
                 return Args{"--help"};
             },
         .status = 0,
         .out = Out::StartsWith,
         .outText = usage,
         .chart = Chart::Untouched},
        {.name = "--version",
         .prepare = args({"--version"}),
         .status = 0,
         .out = Out::Text,
         .outText = "stepchart " + packageVersion() + "\n",
         .chart = Chart::Absent},
        {.name = "three arguments",
         .prepare = args({signalWav.string(), "20000", "more"}),
         .status = 0,
         .out = Out::Rows,
         .sameAs = song(signalWav)},
        {.name = "four arguments",
         .prepare = args({signalWav.string(), "20000", "-x", ""}),
         .status = 0,
         .out = Out::Rows,
         .sameAs = song(signalWav)},

        // Songs that no loader accepts.
        {.name = "missing file",
         .prepare = song("no such song.mp3"),
         .status = 255,
         .out = Out::Text,
         .outText = cannotOpen(2),
         .err = refused(std::string("no such song.mp3"), noFile),
         .chart = Chart::Kept},
        {.name = "folder as the song",
         .prepare =
             [](const fs::path &f) {
                 fs::create_directory(f / "album.mp3");
                 return Args{"album.mp3", "0"};
             },
         .status = 255,
         .out = Out::Text,
         .outText = cannotOpen(2),
         .err = refused(std::string("album.mp3"), noFile),
         .chart = Chart::Kept},
        {.name = "unreadable file",
         .prepare = copiedAs("locked.mp3", signalMp3),
         .status = 255,
         .out = Out::Text,
         .outText = cannotOpen(2),
         .err = refused(std::string("locked.mp3"), std::strerror(EACCES)),
         .chart = Chart::Kept,
         .needsPermissions = true,
         .restrict = [](const fs::path &f) { fs::permissions(f / "locked.mp3", fs::perms::none); }},
        {.name = "empty .mp3",
         .prepare = song(formats("hostile/empty.mp3")),
         .status = 255,
         .out = Out::Text,
         .outText = cannotOpen(41),
         .err = refused("hostile/empty.mp3", notRead),
         .chart = Chart::Kept},
        {.name = "empty .wav",
         .prepare = song(formats("hostile/empty.wav")),
         .status = 255,
         .out = Out::Text,
         .outText = cannotOpen(41),
         .err = refused("hostile/empty.wav", notRead),
         .chart = Chart::Kept},
        {.name = "text named .mp3",
         .prepare = song(formats("hostile/text-renamed.mp3")),
         .status = 255,
         .out = Out::Text,
         .outText = cannotOpen(41),
         .err = refused("hostile/text-renamed.mp3", notRead),
         .chart = Chart::Kept},
        {.name = "random bytes named .mp3",
         .prepare = song(formats("hostile/random-bytes.mp3")),
         .status = 255,
         .out = Out::Text,
         .outText = cannotOpen(41),
         .err = refused("hostile/random-bytes.mp3", notRead),
         .chart = Chart::Kept},
        // The formats FFmpeg reads: each refusal says why.
        {.name = "empty .m4a",
         .prepare = song(formats("hostile/empty.m4a")),
         .status = 255,
         .out = Out::Text,
         .outText = cannotOpen(41),
         .err = refused("hostile/empty.m4a", notRead),
         .chart = Chart::Kept},
        {.name = "text named .m4a",
         .prepare = song(formats("hostile/text-renamed.m4a")),
         .status = 255,
         .out = Out::Text,
         .outText = cannotOpen(41),
         .err = refused("hostile/text-renamed.m4a", notRead),
         .chart = Chart::Kept},
        {.name = "MP4 without its index",
         .prepare = song(formats("hostile/moov-missing.m4a")),
         .status = 255,
         .out = Out::Text,
         .outText = cannotOpen(41),
         .err = refused("hostile/moov-missing.m4a",
                        "MP4 file damaged or cut short (Invalid data found when processing input)"),
         .chart = Chart::Kept},
        {.name = "video without sound",
         .prepare = song(formats("hostile/video-only.mp4")),
         .status = 255,
         .out = Out::Text,
         .outText = cannotOpen(41),
         .err = refused("hostile/video-only.mp4", "no audio stream"),
         .chart = Chart::Kept},
        {.name = "encrypted MP4",
         .prepare = song(formats("hostile/encrypted.m4a")),
         .status = 255,
         .out = Out::Text,
         .outText = cannotOpen(41),
         .err = refused("hostile/encrypted.m4a", "encrypted audio"),
         .chart = Chart::Kept},
        {.name = "Matroska with a coding off the list",
         .prepare = song(formats("hostile/mp2-in-matroska.mka")),
         .status = 255,
         .out = Out::Text,
         .outText = cannotOpen(41),
         .err = refused("hostile/mp2-in-matroska.mka", "audio coding it does not read (mp2)"),
         .chart = Chart::Kept},
        {.name = "module cut short",
         .prepare =
             [](const fs::path &f) {
                 const fs::path module = formats("modules/hiscreen.mod");
                 writeBytes(f / "cut.mod", firstBytes(module, fs::file_size(module) / 2));
                 return Args{"cut.mod", "20000"};
             },
         .status = 255,
         .out = Out::Text,
         .outText = cannotOpen(41),
         .err = refused(std::string("cut.mod"), notRead),
         .chart = Chart::Kept},

        // Songs cut short or claiming what they do not hold: charted over
        // what decodes, about 4.5 to 5 s of the 10 s the headers state.
        {.name = "truncated CBR MP3",
         .prepare = song(formats("hostile/truncated-cbr.mp3")),
         .status = 0,
         .out = Out::Rows,
         .err = "stepchart: " + formats("hostile/truncated-cbr.mp3").string() +
                ": the file says it lasts ",
         .errStartsWith = true,
         .length = {"5sec. \t"}},
        {.name = "truncated VBR MP3",
         .prepare = song(formats("hostile/truncated-vbr.mp3")),
         .status = 0,
         .out = Out::Rows,
         .err = "stepchart: " + formats("hostile/truncated-vbr.mp3").string() +
                ": the file says it lasts ",
         .errStartsWith = true,
         .length = {"4sec. \t", "5sec. \t"}},
        {.name = "truncated Ogg",
         .prepare = song(formats("hostile/truncated.ogg")),
         .status = 0,
         .out = Out::Rows,
         .length = {"4sec. \t"}},
        {.name = "truncated FLAC",
         .prepare =
             [](const fs::path &f) {
                 const fs::path flac = formats("gen/flac-16-stereo.flac");
                 writeBytes(f / "cut.flac", firstBytes(flac, fs::file_size(flac) / 2));
                 return Args{"cut.flac", "20000"};
             },
         .status = 0,
         .out = Out::Rows,
         .err = "stepchart: cut.flac: the file says it lasts 0:10.000, but only 0:0",
         .errStartsWith = true,
         .length = {"4sec. \t", "5sec. \t"}},
        {.name = "WAV claiming more data than it has",
         .prepare = song(formats("hostile/wav-header-claims-more.wav")),
         .status = 0,
         .out = Out::Rows,
         .length = {"5sec. \t"}},
        {.name = "M4A with its samples cut short",
         .prepare = song(formats("hostile/truncated-data.m4a")),
         .status = 0,
         .out = Out::Rows,
         .err = "stepchart: " + formats("hostile/truncated-data.m4a").string() +
                ": the file says it lasts ",
         .errStartsWith = true,
         .length = {"5sec. \t"}},
        // A song that goes away while it is read fails where it can no
        // longer be read, never reads as silence: a module removed once
        // loaded cannot be rendered again from its start for the levels.
        {.name = "module removed once loaded",
         .prepare = copiedAs("song.xm", formats("modules/mph.xm")),
         .status = 255,
         .out = Out::Text,
         .outText = "BASS_ChannelGetLevel\r\n(error code: 7)",
         .err = "stepchart: song.xm: the song cannot be opened again: no such file, or not a "
                "regular file\n",
         .chart = Chart::Kept,
         .seamEnv = {"STEPCHART_TEST_REMOVE_MODULE=1"}},
        // Another song renamed over the song between the tempo pass and the
        // rows, of the same rate and channels: the rows must not come from
        // it. The run fails where it would have to read the other file,
        // saying why, and the earlier chart stays.
        {.name = "another song renamed over the song before the rows",
         .prepare =
             [](const fs::path &folder) {
                 fs::copy_file(formats("gen/aac-lc-128k-44k-stereo.m4a"), folder / "song.m4a");
                 fs::copy_file(formats("gen/video-mpeg4-aac-44k-stereo.mp4"), folder / "other.m4a");
                 return Args{"song.m4a", "20000"};
             },
         .status = 255,
         .out = Out::EndsWith,
         .outText = "BASS_ChannelGetLevel\r\n(error code: 7)",
         .err = "stepchart: song.m4a: the song cannot be opened again: another file was put in "
                "its place while it was read\n",
         .chart = Chart::Kept,
         .seamEnv = {"STEPCHART_TEST_REPLACE_SONG=other.m4a"}},
        // A damaged FLAC frame costs its stretch, not the chart: the song
        // keeps its length, and standard error says where the damage was.
        {.name = "FLAC with damaged frames",
         .prepare = song(formats("hostile/damaged-frames.flac")),
         .status = 0,
         .out = Out::Rows,
         .err = "stepchart: " + formats("hostile/damaged-frames.flac").string() +
                ": damaged audio at 0:0",
         .errStartsWith = true,
         .length = {"10sec. \t"}},
        {.name = "FLAC with a flipped byte",
         .prepare = song(formats("hostile/flipped-byte.flac")),
         .status = 0,
         .out = Out::Rows,
         .err = "stepchart: " + formats("hostile/flipped-byte.flac").string() +
                ": damaged audio at 0:0",
         .errStartsWith = true,
         .length = {"10sec. \t"}},
        // A damaged packet is passed over: the song goes on to its end, and
        // standard error says where the damage was.
        {.name = "M4A with a damaged packet",
         .prepare = song(formats("hostile/damaged-packet.m4a")),
         .status = 0,
         .out = Out::Rows,
         .err = "stepchart: " + formats("hostile/damaged-packet.m4a").string() +
                ": damaged audio at 0:0",
         .errStartsWith = true,
         .length = {"10sec. \t"}},
        {.name = "WMA with a damaged packet",
         .prepare = song(formats("hostile/damaged-packet.wma")),
         .status = 0,
         .out = Out::Rows,
         .err = "stepchart: " + formats("hostile/damaged-packet.wma").string() +
                ": damaged audio at 0:0",
         .errStartsWith = true,
         .length = {"10sec. \t"}},
        // By content, as before: an MP3 named .m4a is the MP3.
        {.name = "MP3 named .m4a",
         .prepare = copiedAs("song.m4a", signalMp3),
         .status = 0,
         .out = Out::Rows,
         .sameAs = copiedAs("plain.mp3", signalMp3)},

        // Nothing to hear: a zero tempo, and a zero length too.
        {.name = "zero-frame WAV",
         .prepare = song(formats("hostile/wav-zero-frames.wav")),
         .status = 0,
         .out = Out::Empty,
         .comment = "////BPM-0 \t////LengthStream-0sec. \t////Bits-0 \t////Bits_time--1.#IND00 "},
        {.name = "one-frame WAV",
         .prepare = song(formats("hostile/wav-one-frame.wav")),
         .status = 0,
         .out = Out::Empty,
         .comment = "////BPM-0 \t////LengthStream-0sec. \t////Bits-0 \t////Bits_time-1.#INF00 "},
        {.name = "five seconds of silence",
         .prepare =
             [](const fs::path &f) {
                 writeSilentWav(f / "silence.wav", 5 * 44100, 2);
                 return Args{"silence.wav", "0"};
             },
         .status = 0,
         .out = Out::Empty,
         .comment = "////BPM-0 \t////LengthStream-5sec. \t////Bits-0 \t////Bits_time-1.#INF00 "},

        // Paths, copied unchanged into the comment line and the music tag.
        {.name = "spaces, ';' and ':'",
         .prepare = copiedAs("name with spaces; semi: colon.mp3", signalMp3),
         .status = 0,
         .out = Out::Rows,
         .sameAs = copiedAs("plain.mp3", signalMp3)},
        {.name = "non-ASCII UTF-8",
         .prepare = copiedAs("Ünïcødé ☃ 日本語.mp3", signalMp3),
         .status = 0,
         .out = Out::Rows,
         .sameAs = copiedAs("plain.mp3", signalMp3)},
        {.name = "file name starting with a dash",
         .prepare = copiedAs("-song.mp3", signalMp3),
         .status = 0,
         .out = Out::Rows,
         .sameAs = copiedAs("plain.mp3", signalMp3)},
        {.name = "missing, named like an option",
         .prepare = song("--help"),
         .status = 255,
         .out = Out::Text,
         .outText = cannotOpen(2),
         .err = refused(std::string("--help"), noFile),
         .chart = Chart::Kept},
        {.name = "path of 2 KB",
         .prepare = copiedAs(longName, signalMp3),
         .status = 0,
         .out = Out::Rows,
         .sameAs = copiedAs("plain.mp3", signalMp3)},
        {.name = "path longer than the system allows",
         .prepare = song(tooLong),
         .status = 255,
         .out = Out::Text,
         .outText = cannotOpen(2),
         .err = refused(tooLong, noFile),
         .chart = Chart::Kept},

        // Thresholds: decimal digits after white space and a sign, in 32-bit
        // arithmetic that wraps; anything else counts as 0. The signal's
        // levels are 16384, so 16383 draws panels and 16384 draws none; the
        // other rows run the thresholds' song, whose levels tell every
        // threshold they are compared with apart.
        {.name = "threshold 16383",
         .prepare = song(signalWav, "16383"),
         .status = 0,
         .out = Out::Rows,
         .panels = Panels::Some},
        {.name = "threshold 16384",
         .prepare = song(signalWav, "16384"),
         .status = 0,
         .out = Out::Rows,
         .panels = Panels::None},
        {.name = "threshold empty",
         .prepare = spreadSong(""),
         .status = 0,
         .out = Out::Rows,
         .sameAs = spreadSong("0"),
         .panels = Panels::Some},
        {.name = "threshold of spaces",
         .prepare = spreadSong("   "),
         .status = 0,
         .out = Out::Rows,
         .sameAs = spreadSong("0")},
        {.name = "threshold +5",
         .prepare = spreadSong("+5"),
         .status = 0,
         .out = Out::Rows,
         .sameAs = spreadSong("5")},
        {.name = "threshold -1",
         .prepare = spreadSong("-1"),
         .status = 0,
         .out = Out::Rows,
         .panels = Panels::None}, // compared unsigned: above every level
        {.name = "threshold of letters",
         .prepare = spreadSong("loud"),
         .status = 0,
         .out = Out::Rows,
         .sameAs = spreadSong("0")},
        {.name = "threshold 16383 after white space, then letters",
         .prepare = spreadSong(" \t16383dB"),
         .status = 0,
         .out = Out::Rows,
         .sameAs = spreadSong("16383")},
        {.name = "threshold 4294967296",
         .prepare = spreadSong("4294967296"),
         .status = 0,
         .out = Out::Rows,
         .sameAs = spreadSong("0")},
        {.name = "threshold 4294983679",
         .prepare = spreadSong("4294983679"),
         .status = 0,
         .out = Out::Rows,
         .sameAs = spreadSong("16383")},
        {.name = "threshold -4294967295",
         .prepare = spreadSong("-4294967295"),
         .status = 0,
         .out = Out::Rows,
         .sameAs = spreadSong("1")},
        {.name = "threshold of 20 digits",
         .prepare = spreadSong("99999999999999999999"),
         .status = 0,
         .out = Out::Rows,
         .sameAs = spreadSong("1661992959")},
        {.name = "threshold 2^64",
         .prepare = spreadSong("18446744073709551616"),
         .status = 0,
         .out = Out::Rows,
         .sameAs = spreadSong("0")},
        {.name = "threshold 65535",
         .prepare = spreadSong("65535"),
         .status = 0,
         .out = Out::Rows,
         .panels = Panels::None},

        // A my.sm that cannot be written: a message naming it and the reason,
        // status -1, and whatever was there before left alone.
        {.name = "my.sm is a folder",
         .prepare =
             [](const fs::path &f) {
                 fs::create_directory(f / "my.sm");
                 return Args{signalWav.string(), "0"};
             },
         .status = 255,
         .out = Out::Empty,
         .err = failedWrite(EISDIR),
         .chart = Chart::Untouched},
        {.name = "my.sm read-only",
         .prepare =
             [](const fs::path &f) {
                 plantChart(f);
                 return Args{signalWav.string(), "0"};
             },
         .status = 255,
         .out = Out::Empty,
         .err = failedWrite(EACCES),
         .chart = Chart::Untouched,
         .needsPermissions = true,
         .restrict =
             [](const fs::path &f) {
                 fs::permissions(f / "my.sm", fs::perms::owner_read | fs::perms::group_read |
                                                  fs::perms::others_read);
             }},
        {.name = "current folder read-only",
         .prepare = song(signalWav, "0"),
         .status = 255,
         .out = Out::Empty,
         .err = failedWrite(EACCES),
         .chart = Chart::Absent,
         .needsPermissions = true,
         .restrict =
             [](const fs::path &f) {
                 fs::permissions(f, fs::perms::owner_read | fs::perms::owner_exec);
             }},
        {.name = "the disk fills while the chart is written",
         .prepare =
             [](const fs::path &f) {
                 plantChart(f);
                 return Args{signalWav.string(), "0"};
             },
         .status = 255,
         .out = Out::Rows,
         .err = failedWrite(ENOSPC),
         .chart = Chart::Untouched,
         .smallDisk = true},
        {.name = "my.sm leads to a full disk",
         .prepare =
             [](const fs::path &f) {
                 fs::create_symlink("/dev/full", f / "my.sm");
                 return Args{signalWav.string(), "0"};
             },
         .status = 255,
         .out = Out::Rows,
         .err = failedWrite(ENOSPC),
         .chart = Chart::Untouched},
    };
}

// The rows of a chart's note data, separators left out, as echoed.
std::string rowsOf(const std::vector<std::string> &lines) {
    std::string rows;
    for (std::size_t i = 28; i < lines.size(); ++i)
        if (lines[i] != ",")
            rows += lines[i] + "\r\n";
    return rows;
}

void checkComplete(const std::string &file, const std::string &songPath, const Case &c,
                   const std::string &out) {
    const std::string piece1 = "////file name - " + songPath + " \t";
    ASSERT_EQ(file.rfind(piece1, 0), 0u) << file.substr(0, 300);
    const auto lines = cli::crlfLines(file);
    ASSERT_GE(lines.size(), 28u) << file;
    const std::string comment = lines[0].substr(piece1.size());
    if (!c.comment.empty()) {
        EXPECT_EQ(comment, c.comment);
    }
    if (!c.length.empty()) {
        bool found = false;
        for (const auto &seconds : c.length)
            found = found || comment.find("////LengthStream-" + seconds) != std::string::npos;
        EXPECT_TRUE(found) << comment;
    }
    EXPECT_EQ(lines[12], "#MUSIC:" + songPath + ";");
    EXPECT_EQ(lines[22], "#NOTES:");
    EXPECT_EQ(rowsOf(lines), out);
    EXPECT_EQ(file.substr(file.size() - 2), "\r\n");
}

bool isDigits(const std::string &text, bool (*digit)(char)) {
    if (text.empty())
        return false;
    for (const char c : text)
        if (!digit(c))
            return false;
    return true;
}

// Five panel digits, then "   ////Volume left=N right=N".
bool isRow(const std::string &line) {
    const std::string middle = "   ////Volume left=";
    const std::size_t right = line.find(" right=");
    if (line.size() < 5 + middle.size() || line.compare(5, middle.size(), middle) != 0 ||
        right == std::string::npos)
        return false;
    auto panel = [](char c) { return c == '0' || c == '1'; };
    auto decimal = [](char c) { return c >= '0' && c <= '9'; };
    return isDigits(line.substr(0, 5), panel) &&
           isDigits(line.substr(5 + middle.size(), right - 5 - middle.size()), decimal) &&
           isDigits(line.substr(right + 7), decimal);
}

void checkRows(const std::string &out, Panels panels) {
    const auto rows = cli::crlfLines(out);
    ASSERT_FALSE(rows.empty());
    bool anyPanel = false;
    for (const auto &line : rows) {
        EXPECT_TRUE(isRow(line)) << line;
        anyPanel = anyPanel || line.substr(0, 5) != "00000";
    }
    if (panels != Panels::Any) {
        EXPECT_EQ(anyPanel, panels == Panels::Some);
    }
}

// One run of the table: a case, and whether a chart is planted first.
struct Run {
    Case c;
    bool planted;
};

void PrintTo(const Run &run, std::ostream *out) {
    *out << run.c.name << (run.planted ? ", an earlier chart" : "");
}

// A case's name as a test name: letters and digits, a sign before a digit
// spelt out, anything else one underscore.
std::string testName(const Run &run) {
    const std::string text = std::string(run.c.name) + (run.planted ? ", an earlier chart" : "");
    std::string name;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto ch = static_cast<unsigned char>(text[i]);
        const bool signOfNumber = (ch == '+' || ch == '-') && (i == 0 || text[i - 1] == ' ') &&
                                  i + 1 < text.size() &&
                                  std::isdigit(static_cast<unsigned char>(text[i + 1]));
        if (std::isalnum(ch))
            name += static_cast<char>(ch);
        else if (signOfNumber)
            name += ch == '+' ? "plus" : "minus";
        else if (!name.empty() && name.back() != '_')
            name += '_';
    }
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    return name;
}

std::vector<Run> runs() {
    std::vector<Run> list;
    for (const Case &c : cases()) {
        list.push_back({c, false});
        if (c.chart == Chart::Kept)
            list.push_back({c, true});
    }
    return list;
}

class Failures : public ::testing::TestWithParam<Run> {};

TEST_P(Failures, EndsAsPrescribed) {
    const Case &c = GetParam().c;
    const bool planted = GetParam().planted;
    ASSERT_TRUE(fs::exists(signalWav)) << "no test audio at " << cli::testAudio();
    const auto nobody = cli::unprivileged();
    if (c.needsPermissions && !cli::permissionsHold(nobody))
        GTEST_SKIP() << "this user ignores file permissions, and no unprivileged user can be taken";
    cli::TempFolder folder;
    std::optional<cli::SmallDisk> disk;
    if (c.smallDisk) {
        if (geteuid() != 0)
            GTEST_SKIP()
                << "needs root, to mount a small tmpfs (the full disk of a user's own folder is "
                   "ChartFile/FailedCommit.LeavesTheOldChart/write)";
        disk.emplace(folder.path, 4096); // one page: the earlier chart takes it
        if (!disk->mounted)
            GTEST_SKIP() << "root here may not mount a tmpfs (a container without CAP_SYS_ADMIN?)";
    }
    if (planted)
        plantChart(folder.path);
    const Args args = c.prepare(folder.path);
    std::optional<cli::Identity> as;
    if (c.needsPermissions && nobody) {
        // The folder and what is in it become the user's own.
        as = nobody;
        for (const auto &entry : fs::recursive_directory_iterator(folder.path))
            ASSERT_EQ(lchown(entry.path().c_str(), nobody->uid, nobody->gid), 0);
        ASSERT_EQ(chown(folder.path.c_str(), nobody->uid, nobody->gid), 0);
    }
    if (c.restrict)
        c.restrict(folder.path);
    const std::string before = cli::chartSnapshot(folder.path);

    Args seamed{STEPCHART_SEAMED_BINARY};
    seamed.insert(seamed.end(), args.begin(), args.end());
    const auto result = c.seamEnv.empty() ? cli::run(folder.path, args, {}, 60, as)
                                          : cli::runCommand(folder.path, seamed, c.seamEnv, 60, as);
    fs::permissions(folder.path, fs::perms::owner_all, fs::perm_options::add);

    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    if (c.errStartsWith)
        EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
    else
        EXPECT_EQ(result.err, c.err);
    switch (c.out) {
    case Out::Empty:
        EXPECT_EQ(result.out, "");
        break;
    case Out::Text:
        EXPECT_EQ(result.out, c.outText);
        break;
    case Out::StartsWith:
        EXPECT_EQ(result.out.rfind(c.outText, 0), 0u) << result.out;
        break;
    case Out::EndsWith:
        EXPECT_TRUE(result.out.size() >= c.outText.size() &&
                    result.out.compare(result.out.size() - c.outText.size(), c.outText.size(),
                                       c.outText) == 0)
            << result.out;
        break;
    case Out::Rows:
        checkRows(result.out, c.panels);
        break;
    }
    const std::string songPath = args.empty() ? "" : args[0];
    switch (c.chart) {
    case Chart::Absent:
        EXPECT_EQ(cli::chartSnapshot(folder.path), "absent");
        break;
    case Chart::Untouched:
        EXPECT_EQ(cli::chartSnapshot(folder.path), before);
        break;
    case Chart::Kept:
        EXPECT_EQ(cli::chartSnapshot(folder.path), planted ? "file: " + plantedChart : "absent");
        break;
    case Chart::Complete:
        ASSERT_TRUE(result.file.has_value());
        checkComplete(*result.file, songPath, c, result.out);
        break;
    }

    EXPECT_EQ(cli::partialFiles(folder.path), "");

    if (c.sameAs) {
        const Args reference = c.sameAs(folder.path);
        const auto expected = cli::run(folder.path, reference, {}, 60);
        ASSERT_EQ(expected.status, 0);
        ASSERT_TRUE(result.file && expected.file);
        EXPECT_EQ(replaceAll(*result.file, songPath, "SONG"),
                  replaceAll(*expected.file, reference[0], "SONG"));
        EXPECT_EQ(result.out, expected.out);
    }
}

// The thresholds the rows above are compared with draw charts of their own
// on the thresholds' song: a text parsed to another of them cannot pass.
TEST(ThresholdSong, EachComparedThresholdDrawsItsOwnChart) {
    cli::TempFolder folder;
    writeSpreadSong(folder.path / "levels.wav");
    const std::vector<std::string> thresholds = {"0", "1", "5", "16383", "1661992959"};
    std::vector<std::string> charts;
    for (const auto &threshold : thresholds) {
        const auto result = cli::run(folder.path, {"levels.wav", threshold}, {}, 60);
        ASSERT_EQ(result.status, 0) << result.err;
        ASSERT_TRUE(result.file.has_value());
        charts.push_back(*result.file);
    }
    for (std::size_t a = 0; a < charts.size(); ++a)
        for (std::size_t b = a + 1; b < charts.size(); ++b)
            EXPECT_NE(charts[a], charts[b]) << thresholds[a] << " and " << thresholds[b];
}

// One test per row, named after it, so that ctest spreads the table over
// the cores and names the row that fails.
INSTANTIATE_TEST_SUITE_P(EveryCase, Failures, ::testing::ValuesIn(runs()),
                         [](const ::testing::TestParamInfo<Run> &info) {
                             return testName(info.param);
                         });

} // namespace
