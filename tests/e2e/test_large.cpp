// Songs past the offsets that 32 bits can hold, written for the test into a
// temporary folder and removed after: an RF64 WAV over 4 GiB (plain WAV stops
// at 4 GiB) and an MP3 over 2 GiB whose sample count is past 2^31 too. Both
// carry the test signal, whose period is half a second, so the whole chart is
// known: the exact length, 120 BPM, and rows whose levels repeat with the
// signal to the end. Built with STEPCHART_WINDOWS_EXE, the same songs are
// charted by the Windows build under Wine, which must give the Linux bytes:
// those the Linux case kept in the build tree when it passed with the same
// binary and song, or else a Linux run of its own.
#include "tests/e2e/cli_harness.h"
#ifdef STEPCHART_WINDOWS_EXE
#include "tests/e2e/wine_harness.h"
#endif

#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct LargeSong {
    const char *name;
    std::function<void(const fs::path &)> write;
    int64_t bytesOver;         // the file is larger than this
    std::uintmax_t bytes;      // and about this large
    const char *lengthPiece;   // of the comment line
    std::size_t rows;          // 120 BPM over the whole length
    std::size_t firstPeriodic; // rows repeat from here on...
    std::size_t period;        // ...every this many rows
};

// The test signal at 44.1 kHz (left a half-scale 440 Hz sine, right a 10 ms
// burst of 2 kHz every half second), one half second repeated 49,000 times:
// 24,500 s, 4,321,800,000 bytes of samples.
void writeWav(const fs::path &path) {
    constexpr int rate = 44100;
    constexpr int period = rate / 2;
    std::vector<int16_t> half(2 * period);
    for (int n = 0; n < period; ++n) {
        const double t = static_cast<double>(n) / rate;
        half[2 * n] =
            static_cast<int16_t>(std::lround(16384 * std::sin(2 * std::numbers::pi * 440 * t)));
        half[2 * n + 1] = static_cast<int16_t>(
            n < rate / 100 ? std::lround(16384 * std::sin(2 * std::numbers::pi * 2000 * t)) : 0);
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    for (int i = 0; i < 49000; ++i)
        ASSERT_EQ(sf_writef_short(file, half.data(), period), period) << sf_strerror(file);
    ASSERT_EQ(sf_close(file), 0);
}

// 18,000 copies of make-test-audio's 3 s piece of the test signal at 48 kHz:
// 54,000 s, 2,160,000,000 bytes, 2,592,000,000 samples a channel.
void writeMp3(const fs::path &path) {
    const std::string piece = cli::readFile(cli::testAudio() / "long" / "mp3-cbr320-48k-3s.mp3");
    ASSERT_EQ(piece.size(), 120000u) << "no piece in " << cli::testAudio() / "long";
    std::FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < 18000; ++i)
        ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), file), piece.size());
    ASSERT_EQ(std::fclose(file), 0);
}

const LargeSong songs[] = {
    // Every row falls on the start of a period: all rows are alike.
    {"long.rf64.wav", writeWav, int64_t{4} << 30, 4'321'800'080, "////LengthStream-24500sec. \t",
     49000, 0, 1},
    // The first frame decodes without a frame before it; after it, the rows
    // repeat with the piece (six beats).
    {"long.mp3", writeMp3, int64_t{2} << 30, 2'160'000'000, "////LengthStream-54000sec. \t", 108000,
     1, 6},
};

int levelOf(const std::string &row, const char *side) {
    const auto at = row.find(side);
    return at == std::string::npos ? -1 : std::atoi(row.c_str() + at + std::string(side).size());
}

// What the Linux build must give, whoever compares with it.
void expectRightChart(const LargeSong &song, const cli::Outcome &result) {
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    ASSERT_TRUE(result.file.has_value());
    const auto lines = cli::crlfLines(*result.file);
    ASSERT_GT(lines.size(), 28u);
    EXPECT_NE(lines[0].find(song.lengthPiece), std::string::npos) << lines[0];
    EXPECT_NE(result.file->find("\r\n#BPMS:0.000=120.000;\r\n"), std::string::npos) << lines[0];
    const auto rows = cli::crlfLines(result.out);
    ASSERT_EQ(rows.size(), song.rows);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < rows.size() && wrong < 10; ++i) {
        const int left = levelOf(rows[i], "left=");
        const bool halfScale = left >= 15000 && left <= 17500;
        const bool repeats =
            i < song.firstPeriodic + song.period || rows[i] == rows[i - song.period];
        if (!halfScale || !repeats) {
            ADD_FAILURE() << "row " << i << ": " << rows[i] << " (" << song.period
                          << " rows before: " << (i >= song.period ? rows[i - song.period] : "none")
                          << ")";
            ++wrong;
        }
    }
}

const LargeSong &song(const char *name) {
    for (const LargeSong &s : songs)
        if (std::string(s.name) == name)
            return s;
    std::abort();
}

// A temporary folder without room for the song fails the test at once,
// saying so, rather than in the middle of writing it.
void checkRoom(const LargeSong &song, const fs::path &folder) {
    // The song, and a few MB for the chart and the run's own needs.
    const std::uintmax_t needed = song.bytes + (std::uintmax_t{64} << 20);
    const std::uintmax_t available = fs::space(folder).available;
    if (available < needed)
        FAIL() << "not enough free space for " << song.name << " in the temporary folder "
               << folder.parent_path() << ": it needs " << needed / 1000000 << " MB, "
               << available / 1000000 << " MB are free (set TMPDIR to a folder with room)";
}

// Written into a folder of its own, given by its bare name, and removed with
// the folder.
struct Written {
    explicit Written(const LargeSong &song) {
        checkRoom(song, folder.path);
        if (testing::Test::HasFatalFailure())
            return;
        song.write(folder.path / song.name);
        size = fs::file_size(folder.path / song.name);
    }
    cli::TempFolder folder;
    std::uintmax_t size = 0;
};

constexpr int kTimeoutSeconds = 1800;
const std::string kThreshold = "20000";

// What identifies a Linux run of a large song: the Linux binary's bytes, the
// threshold, and the song's size and bytes at 64 places spread over it (it
// is written by this file's code, which a change would show in).
std::string runKey(const fs::path &song) {
    const std::string binary = cli::readFile(STEPCHART_BINARY);
    const std::uintmax_t size = fs::file_size(song);
    std::ostringstream key;
    key << std::hash<std::string_view>{}(binary) << ' ' << binary.size() << ' ' << kThreshold << ' '
        << size;
    std::ifstream in(song, std::ios::binary);
    std::string block(1 << 16, '\0');
    std::string samples;
    for (int i = 0; i < 64; ++i) {
        in.seekg(static_cast<std::streamoff>(size / 64 * i));
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        samples.append(block.data(), static_cast<std::size_t>(in.gcount()));
        in.clear();
    }
    key << ' ' << std::hash<std::string>{}(samples);
    return key.str();
}

// The Linux case's my.sm and standard output, kept for the Windows case.
// Both builds' tests are built in the same folder, so they find it.
fs::path recordOf(const LargeSong &song) {
    return fs::path(STEPCHART_LARGE_RECORDS) / (std::string(song.name) + ".run");
}

#ifndef STEPCHART_WINDOWS_EXE

void keepRecord(const LargeSong &song, const std::string &key, const cli::Outcome &result) {
    const fs::path record = recordOf(song);
    fs::create_directories(record.parent_path());
    const fs::path partial = record.string() + ".partial-" + std::to_string(getpid());
    {
        std::ofstream out(partial, std::ios::binary);
        out << key << "\n"
            << result.file->size() << "\n"
            << result.out.size() << "\n"
            << *result.file << result.out;
    }
    fs::rename(partial, record);
}

void chartOnLinux(const char *name) {
    const LargeSong &s = song(name);
    const Written written(s);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    ASSERT_GT(written.size, static_cast<std::uintmax_t>(s.bytesOver));
    const std::vector<std::string> args{s.name, kThreshold};
    const cli::Outcome result = cli::run(written.folder.path, args, {}, kTimeoutSeconds);
    expectRightChart(s, result);
    if (!testing::Test::HasFailure())
        keepRecord(s, runKey(written.folder.path / s.name), result);
}

TEST(Large, Rf64WavOver4GiB) { chartOnLinux("long.rf64.wav"); }
TEST(Large, Mp3Over2GiB) { chartOnLinux("long.mp3"); }

#else

std::optional<cli::Outcome> readRecord(const LargeSong &song, const std::string &key) {
    std::ifstream in(recordOf(song), std::ios::binary);
    std::string recordKey;
    std::size_t fileSize = 0;
    std::size_t outSize = 0;
    if (!std::getline(in, recordKey) || recordKey != key || !(in >> fileSize >> outSize) ||
        in.get() != '\n')
        return std::nullopt;
    std::string file(fileSize, '\0');
    std::string out(outSize, '\0');
    if (!in.read(file.data(), static_cast<std::streamsize>(fileSize)) ||
        !in.read(out.data(), static_cast<std::streamsize>(outSize)))
        return std::nullopt;
    cli::Outcome result;
    result.status = 0;
    result.file = std::move(file);
    result.out = std::move(out);
    return result;
}

std::string lengthPieceOf(const cli::Outcome &result) {
    if (!result.file)
        return "no my.sm";
    const auto lines = cli::crlfLines(*result.file);
    if (lines.empty())
        return "an empty my.sm";
    const std::string &first = lines[0];
    const auto at = first.find("////LengthStream-");
    return at == std::string::npos ? first : first.substr(at, first.find('\t', at) - at);
}

// The same bytes of my.sm, standard output and status as the Linux build,
// and so the length it gives.
void chartUnderWine(const char *name) {
    const std::string problem = wine::start();
    ASSERT_TRUE(problem.empty()) << "Wine cannot run the Windows build: " << problem;
    const LargeSong &s = song(name);
    const Written written(s);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    ASSERT_GT(written.size, static_cast<std::uintmax_t>(s.bytesOver));
    const std::vector<std::string> args{s.name, kThreshold};
    std::optional<cli::Outcome> kept = readRecord(s, runKey(written.folder.path / s.name));
    if (!kept)
        std::printf(
            "no run of the Linux case with this binary and song in %s: charting on Linux too\n",
            STEPCHART_LARGE_RECORDS);
    const cli::Outcome linux =
        kept ? *kept : cli::run(written.folder.path, args, {}, kTimeoutSeconds);
    expectRightChart(s, linux);
    fs::remove(written.folder.path / "my.sm");
    const cli::Outcome windows =
        wine::run(written.folder.path, args, std::nullopt, kTimeoutSeconds);
    EXPECT_EQ(windows.status, linux.status) << windows.err;
    EXPECT_EQ(windows.err, "");
    EXPECT_EQ(lengthPieceOf(windows), lengthPieceOf(linux));
    EXPECT_TRUE(windows.file == linux.file) << "my.sm differs";
    EXPECT_TRUE(windows.out == linux.out) << "standard output differs";
}

TEST(LargeUnderWine, Rf64WavOver4GiB) { chartUnderWine("long.rf64.wav"); }
TEST(LargeUnderWine, Mp3Over2GiB) { chartUnderWine("long.mp3"); }

#endif

} // namespace
