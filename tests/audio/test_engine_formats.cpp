// The engine over audio files of every format, one case per line of a table
// (tests/fixtures/test-audio.tsv over the files make-test-audio writes, or the
// shared corpus's formats.tsv in the corpus sweep): the loader that takes the
// file, the length (exact where the
// format tells, within a tolerance where the table says `~`), the length
// equal to what a full decode yields, the levels of the test signal at
// 7.00 s and 7.25 s, and the frames after a seek equal to a straight
// decode's, forward on a fresh channel and backward after a full decode.
#include "audio/bass.h"
#include "audio/engine/channel.h"
#include "audio/engine/decoder.h"
#include "audio/tempo/tempo_detector.h"

#include "tests/audio/test_engine_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace stepchart::test {
namespace {

// The folder the table's paths start from, and the table.
const std::filesystem::path kFormats = STEPCHART_FORMATS_ROOT;
const std::filesystem::path kTable = STEPCHART_FORMATS_TABLE;

struct Row {
    std::string file;
    std::string format;
    std::string codec;
    int channels = 0;
    int rate = 0;
    std::string frames; // "441000" or "~441000"
    double seconds = 0;
    std::string notes;
    std::string shortLine; // a table line with too few fields, which fails its case
};

// Test logs name a row by its file, not by a dump of its bytes.
void PrintTo(const Row &row, std::ostream *out) { *out << row.file; }

std::vector<std::string> splitTabs(const std::string &line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

std::vector<Row> tableRows() {
    std::vector<Row> rows;
    std::ifstream in(kTable);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::vector<std::string> f = splitTabs(line);
        if (f.size() < 8) {
            Row bad;
            bad.file = f.empty() ? "" : f[0];
            bad.shortLine = line;
            rows.push_back(bad);
            continue;
        }
        Row row;
        row.file = f[0];
        row.format = f[1];
        row.codec = f[2];
        row.channels = f[3].empty() ? 0 : std::stoi(f[3]);
        row.rate = f[4].empty() ? 0 : std::stoi(f[4]);
        row.frames = f[5];
        row.seconds = std::stod(f[6][0] == '~' ? f[6].substr(1) : f[6]);
        row.notes = f[7];
        rows.push_back(row);
    }
    if (rows.empty())
        rows.push_back(Row{}); // one case that reports the table unreadable
    return rows;
}

bool isModule(const Row &row) {
    static const std::vector<std::string> kinds{"MOD", "S3M", "XM", "IT", "MTM", "MPTM"};
    return std::find(kinds.begin(), kinds.end(), row.format) != kinds.end();
}

bool isLossless(const Row &row) {
    const bool container =
        row.format == "WAV" || row.format == "AIFF" || row.format == "AIFC" || row.format == "FLAC";
    return (container && row.codec.find("ADPCM") == std::string::npos) ||
           row.codec.rfind("ALAC", 0) == 0;
}

// Frames by which the test signal starts late where the file cannot say
// (no encoder delay information), or early where the encoder lost the
// start, from the table's notes.
int64_t signalLateness(const Row &row) {
    std::smatch match;
    static const std::regex late("signal (\\d+) (frames )?(late|early)");
    if (!std::regex_search(row.notes, match, late))
        return 0;
    return match[3] == "late" ? std::stoll(match[1]) : -std::stoll(match[1]);
}

uint32_t openEither(const std::string &path) {
    const uint32_t stream = BASS_StreamCreateFile(0, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    if (stream)
        return stream;
    return BASS_MusicLoad(0, path.c_str(), 0, 0, 0x220000, 0);
}

class FormatFile : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        ASSERT_FALSE(GetParam().file.empty()) << "cannot read the table " << kTable;
        ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    }
    void TearDown() override { BASS_Free(); }
};

// Levels of the test signal: left a steady sine at 0.5, right a 10 ms
// burst every 0.5 s (at 7.00 s, none at 7.25 s); mono their mean.
void checkSignalLevels(const Row &row, uint32_t handle) {
    const bool lossless = isLossless(row);
    const auto half = [&](uint32_t value, double fullScale) {
        const double expected = fullScale * 32768.0;
        const double tolerance = lossless ? 0.005 * 32768 : 0.04 * 32768;
        EXPECT_NEAR(value, expected, tolerance);
    };
    // sox's IMA ADPCM leaves noise up to 0.18 between the bursts.
    const double quiet = row.codec.find("IMA ADPCM") != std::string::npos ? 0.2 * 32768
                         : lossless                                       ? 0.0
                                                                          : 0.01 * 32768;
    const double late = static_cast<double>(signalLateness(row)) / row.rate;
    for (const double at : {7.00, 7.25}) {
        SCOPED_TRACE(testing::Message() << "level at " << at << " s");
        const uint64_t bytes = BASS_ChannelSeconds2Bytes(handle, at + late);
        ASSERT_TRUE(BASS_ChannelSetPosition(handle, bytes, BASS_POS_BYTE));
        const uint32_t level = BASS_ChannelGetLevel(handle);
        ASSERT_NE(level, BASS_FAIL32);
        if (row.channels == 1) {
            EXPECT_EQ(leftLevel(level), rightLevel(level));
            half(leftLevel(level), at == 7.00 ? 0.5 : 0.25);
            continue;
        }
        half(leftLevel(level), 0.5);
        if (at == 7.00)
            half(rightLevel(level), 0.5);
        else
            EXPECT_LE(rightLevel(level), quiet);
    }
}

// After a seek to `frame`, the next frames equal a straight decode's.
void checkSeek(const std::string &path, uint32_t handle, int64_t frame, int64_t lengthFrames,
               int channels) {
    const int64_t count = std::min<int64_t>(16384, lengthFrames - frame);
    const uint64_t bytesPerFrame = static_cast<uint64_t>(channels) * 2;

    // A straight decode from the start, then on to the end.
    std::vector<int16_t> before = readSamples(handle, static_cast<size_t>(frame * channels));
    ASSERT_EQ(before.size(), static_cast<size_t>(frame * channels));
    const std::vector<int16_t> straight =
        readSamples(handle, static_cast<size_t>(count * channels));
    const std::vector<int16_t> rest = readToEnd(handle);
    EXPECT_EQ((before.size() + straight.size() + rest.size()) * 2,
              BASS_ChannelGetLength(handle, BASS_POS_BYTE))
        << "the length is not what a full decode yields";

    // Backward, after the full decode.
    ASSERT_TRUE(BASS_ChannelSetPosition(handle, frame * bytesPerFrame, BASS_POS_BYTE));
    EXPECT_TRUE(readSamples(handle, straight.size()) == straight) << "backward seek";

    // Forward, on a fresh channel.
    const uint32_t fresh = openEither(path);
    ASSERT_NE(fresh, 0u);
    ASSERT_TRUE(BASS_ChannelSetPosition(fresh, frame * bytesPerFrame, BASS_POS_BYTE));
    EXPECT_TRUE(readSamples(fresh, straight.size()) == straight) << "forward seek";
}

TEST_P(FormatFile, OpensMeasuresAndSeeks) {
    const Row &row = GetParam();
    ASSERT_EQ(row.shortLine, "") << kTable << ": a line with fewer than 8 fields";
    const std::string path = (kFormats / row.file).string();
    const bool stream = !isModule(row);

    // Files no loader may take.
    if (row.format == "(none)") {
        EXPECT_EQ(BASS_StreamCreateFile(0, path.c_str(), 0, 0, BASS_STREAM_DECODE), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
        EXPECT_EQ(BASS_MusicLoad(0, path.c_str(), 0, 0, 0x220000, 0), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
        return;
    }

    // The loader the program tries first takes streams and refuses modules.
    uint32_t handle = BASS_StreamCreateFile(0, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    if (stream) {
        ASSERT_NE(handle, 0u) << "error " << BASS_ErrorGetCode();
    } else {
        ASSERT_EQ(handle, 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
        handle = BASS_MusicLoad(0, path.c_str(), 0, 0, 0x220000, 0);
        ASSERT_NE(handle, 0u) << "error " << BASS_ErrorGetCode();
    }

    const uint64_t bytes = BASS_ChannelGetLength(handle, BASS_POS_BYTE);
    ASSERT_NE(bytes, BASS_FAIL64);
    const int channels = row.channels;
    ASSERT_EQ(bytes % (channels * 2), 0u);
    const int64_t frames = static_cast<int64_t>(bytes / (channels * 2));
    const bool approximate = row.frames[0] == '~';
    const double expected = std::stod(approximate ? row.frames.substr(1) : row.frames);
    if (!approximate)
        EXPECT_EQ(frames, static_cast<int64_t>(expected));
    else if (!stream)
        EXPECT_NEAR(frames, expected, 1.0); // our length is libopenmpt's duration
    else
        EXPECT_NEAR(frames, expected, 0.01 * expected);
    const int rate = row.rate;
    EXPECT_DOUBLE_EQ(BASS_ChannelBytes2Seconds(handle, bytes), static_cast<double>(frames) / rate);

    if (frames == 0) {
        EXPECT_EQ(BASS_ChannelGetLevel(handle), BASS_FAIL32);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
        EXPECT_FALSE(BASS_ChannelSetPosition(handle, 0, BASS_POS_BYTE));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
        return;
    }
    if (row.notes.rfind("test signal", 0) == 0 && row.seconds >= 7.5)
        checkSignalLevels(row, handle);

    const int64_t target = std::min<int64_t>(std::llround(7.25 * rate), frames / 2);
    ASSERT_TRUE(BASS_ChannelSetPosition(handle, 0, BASS_POS_BYTE));
    checkSeek(path, handle, target, frames, channels);
}

std::string caseName(const testing::TestParamInfo<Row> &info) {
    if (!info.param.shortLine.empty())
        return std::to_string(info.index) + "_ShortLine";
    if (info.param.file.empty())
        return "TableMissing";
    std::string name = std::to_string(info.index) + "_";
    for (const char c : std::filesystem::path(info.param.file).stem().string())
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

#ifdef STEPCHART_CORPUS_SWEEP
INSTANTIATE_TEST_SUITE_P(CorpusSweep, FormatFile, testing::ValuesIn(tableRows()), caseName);
#else
INSTANTIATE_TEST_SUITE_P(Formats, FormatFile, testing::ValuesIn(tableRows()), caseName);

// Every way of reaching a frame gives the samples of a straight decode: far
// and near, backward and forward (rows of a chart are half a second apart),
// for each decoder and for the codings whose seeks need care.
TEST(FormatSeek, ManyPositionsMatchAStraightDecode) {
    const char *files[] = {
        "gen/mp3-cbr128-44k-stereo.mp3",
        "gen/mp3-vbr-v2-44k-stereo.mp3",
        "gen/mp3-vbr-v2-44k-stereo-noxing.mp3",
        "gen/mp3-cbr64-22k-mono.mp3",
        "gen/mp3-cbr24-8k-mono.mp3",
        "gen/mp2-192-44k-stereo.mp2",
        "gen/vorbis-q4-44k-stereo.ogg",
        "gen/opus-96k-from44k-stereo.opus",
        "gen/flac-16-stereo-noseektable.flac",
        "gen/wav-ima-adpcm-stereo.wav",
        "gen/wav-ms-adpcm-stereo.wav",
        "modules/hiscreen.mod",
        "gen/aac-lc-128k-44k-stereo.m4a",
        "gen/aac-lc-128k-44k-stereo.aac",
        "gen/wmav2-128k-44k-stereo.wma",
        "gen/opus-96k-48k-stereo.webm",
        "gen/vorbis-q4-44k-stereo.mka",
        "gen/alac-44k-stereo.m4a",
        "hostile/damaged-packet.wma",
        "hostile/damaged-frames.flac",
        "hostile/flipped-byte.flac",
        "gen/opus-48k-stereo-cut.mp4",
    };
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    for (const char *file : files) {
        SCOPED_TRACE(file);
        const std::string path = (kFormats / file).string();
        const uint32_t reference = openEither(path);
        ASSERT_NE(reference, 0u);
        const std::vector<int16_t> all = readToEnd(reference);
        ASSERT_EQ(all.size() * 2, BASS_ChannelGetLength(reference, BASS_POS_BYTE));
        const uint32_t handle = openEither(path);
        // Seconds: scattered, then rows every half second.
        std::vector<double> times{6.1, 0.9, 3.3, 7.0, 2.2, 0.0, 5.55, 4.0};
        for (double t = 0.25; t < 7.0; t += 0.5)
            times.push_back(t);
        // Into the last page or block of the stream, where some seeks miscount.
        const double seconds =
            BASS_ChannelBytes2Seconds(handle, BASS_ChannelGetLength(handle, BASS_POS_BYTE));
        for (const double back : {0.3, 1.2, 0.05, 2.5})
            times.push_back(seconds - back);
        for (const double t : times) {
            SCOPED_TRACE(testing::Message() << "at " << t << " s");
            const uint64_t at = BASS_ChannelSeconds2Bytes(handle, t);
            ASSERT_TRUE(BASS_ChannelSetPosition(handle, at, BASS_POS_BYTE));
            const size_t count = std::min<size_t>(4096, all.size() - at / 2);
            const std::vector<int16_t> got = readSamples(handle, count);
            ASSERT_EQ(got.size(), count);
            EXPECT_TRUE(
                std::equal(got.begin(), got.end(), all.begin() + static_cast<long>(at / 2)));
        }
    }
    BASS_Free();
}

// Peak of each side over the level window from `frame` in a straight
// decode, packed as a level.
uint32_t expectedLevel(const std::vector<int16_t> &all, int channels, int rate, int64_t frame) {
    const int64_t frames = static_cast<int64_t>(all.size()) / channels;
    const int64_t end = std::min(frames, frame + std::max(1, rate / 50));
    int peak[2] = {0, 0};
    for (int64_t f = frame; f < end; ++f)
        for (int c = 0; c < channels; ++c)
            peak[c & 1] =
                std::max(peak[c & 1], std::abs(int{all[static_cast<size_t>(f * channels + c)]}));
    if (channels == 1)
        peak[1] = peak[0];
    return static_cast<uint32_t>(peak[0]) | (static_cast<uint32_t>(peak[1]) << 16);
}

// After the tempo pass a channel answers levels from its peak index where it
// can: every level, at rows going forward as a chart is made and at some going
// back, still equals the peak of a straight decode, the position moves past
// the window as before, and samples read afterwards are the straight decode's.
TEST(FormatLevel, LevelsAfterTheTempoPassMatchAStraightDecode) {
    struct Case {
        std::string file;
        int channels;
        int rate;
    };
    TempDir dir;
    // Bursts that rise and fall within a window, so windows whose edges cut
    // a louder block than their middle are common.
    const std::string burst = dir.file("burst.wav");
    writeWav(burst, 2, 44100, 44100 * 8, [](int64_t frame, int channel) {
        const int64_t phase = (frame + channel * 300) % 1500;
        const int64_t envelope = phase < 750 ? phase : 1500 - phase;
        return static_cast<int16_t>((frame * 7919 % 2001 - 1000) * envelope / 25);
    });
    // Plateaus: each level held for 100 frames with the sign alternating, so
    // a block's peak occurs many times and where it first and last occurs
    // decides whether a window holds it. Mono, so one side is always silent.
    const std::string plateaus = dir.file("plateaus.wav");
    writeWav(plateaus, 1, 44100, 44100 * 4, [](int64_t frame, int) {
        const int64_t step = frame / 100;
        const auto level = static_cast<int16_t>((step * 7907) % 32768);
        return frame % 2 == 0 ? level : static_cast<int16_t>(-level);
    });
    std::vector<Case> cases{{burst, 2, 44100}, {plateaus, 1, 44100}};
    const Case files[] = {
        {"gen/mp3-cbr128-44k-stereo.mp3", 2, 44100},
        {"gen/mp3-vbr-v2-44k-stereo.mp3", 2, 44100},
        {"gen/mp3-cbr64-22k-mono.mp3", 1, 22050},
        {"gen/opus-96k-from44k-stereo.opus", 2, 48000},
        {"gen/flac-16-stereo-noseektable.flac", 2, 44100},
        {"gen/wav-ima-adpcm-stereo.wav", 2, 44100},
        {"modules/hiscreen.mod", 2, 44100},
        {"gen/vorbis-q4-44k-stereo.ogg", 2, 44100},
        {"gen/aac-lc-128k-44k-stereo.m4a", 2, 44100},
        {"gen/opus-96k-48k-stereo.webm", 2, 48000},
        {"gen/wmav2-128k-44k-stereo.wma", 2, 44100},
    };
    for (const Case &c : files)
        cases.push_back({(kFormats / c.file).string(), c.channels, c.rate});
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    std::mt19937 random(20261215);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        const uint32_t reference = openEither(c.file);
        ASSERT_NE(reference, 0u);
        const std::vector<int16_t> all = readToEnd(reference);
        const int64_t frames = static_cast<int64_t>(all.size()) / c.channels;
        ASSERT_GT(frames, 0);
        const uint32_t handle = openEither(c.file);
        const uint64_t bytes = BASS_ChannelGetLength(handle, BASS_POS_BYTE);
        ASSERT_EQ(bytes, all.size() * 2);
        BASS_FX_BPM_DecodeGet(handle, 0.0, BASS_ChannelBytes2Seconds(handle, bytes), 0,
                              BASS_FX_BPM_MULT2, nullptr);
        ASSERT_EQ(BASS_ErrorGetCode(), BASS_OK);
        std::uniform_int_distribution<int64_t> anywhere(0, frames - 1);
        std::vector<int64_t> rows(300);
        for (int64_t &row : rows)
            row = anywhere(random);
        std::sort(rows.begin(), rows.end());
        for (int i = 0; i < 30; ++i)
            rows.push_back(anywhere(random));
        rows.push_back(frames - 1);
        for (const int64_t row : rows) {
            SCOPED_TRACE(testing::Message() << "at frame " << row);
            const uint64_t at = static_cast<uint64_t>(row) * 2 * c.channels;
            ASSERT_TRUE(BASS_ChannelSetPosition(handle, at, BASS_POS_BYTE));
            ASSERT_EQ(BASS_ChannelGetLevel(handle), expectedLevel(all, c.channels, c.rate, row));
            const int64_t after = std::min(frames, row + std::max(1, c.rate / 50));
            ASSERT_EQ(BASS_ChannelGetPosition(handle, BASS_POS_BYTE),
                      static_cast<uint64_t>(after) * 2 * c.channels);
        }
        const int64_t row = rows[150];
        ASSERT_TRUE(BASS_ChannelSetPosition(handle, static_cast<uint64_t>(row) * 2 * c.channels,
                                            BASS_POS_BYTE));
        const size_t count =
            std::min<size_t>(4096, all.size() - static_cast<size_t>(row * c.channels));
        const std::vector<int16_t> got = readSamples(handle, count);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin() + row * c.channels));
    }
    BASS_Free();
}

// A song whose frames are counted at open is heard by the tempo detector in
// that same decode, so the tempo pass needs no second one: what it heard is
// what a straight read of the channel gives, onset for onset. A song whose
// container states its length is not decoded whole at open.
class DetectorSink final : public engine::FrameSink {
public:
    void addFrames(std::span<const int16_t> samples, int channels, int rate) override {
        if (!detector)
            detector = std::make_unique<TempoDetector>(rate);
        detector->addFrames(samples, channels);
    }
    std::unique_ptr<TempoDetector> detector;
};

TEST(FormatTempo, TempoHeardWhileCountingIsAStraightRead) {
    for (const char *file : {"gen/opus-96k-48k-stereo.webm", "gen/wmav2-128k-44k-stereo.wma",
                             "gen/aac-lc-128k-44k-stereo.aac", "gen/vorbis-q4-44k-stereo.mka"}) {
        SCOPED_TRACE(file);
        const std::string path = (kFormats / file).string();
        DetectorSink heard;
        engine::Channel channel([path] { return engine::openStream(path); }, &heard);
        ASSERT_EQ(channel.countedFrames(), channel.length());
        ASSERT_NE(heard.detector, nullptr);
        TempoDetector straight(channel.rate());
        std::vector<int16_t> block(static_cast<size_t>(1001 * channel.channels()));
        for (int64_t got; (got = channel.read(block.data(), 1001)) > 0;)
            straight.addFrames(std::span<const int16_t>(
                                   block.data(), static_cast<size_t>(got * channel.channels())),
                               channel.channels());
        ASSERT_GT(heard.detector->onsetEnvelope().size(), 0u);
        EXPECT_TRUE(std::ranges::equal(heard.detector->onsetEnvelope(), straight.onsetEnvelope()));
        const double bpm = heard.detector->finish();
        EXPECT_GT(bpm, 0.0);
        EXPECT_EQ(bpm, straight.finish());
    }
    const std::string m4a = (kFormats / "gen/aac-lc-128k-44k-stereo.m4a").string();
    DetectorSink heard;
    engine::Channel stated([m4a] { return engine::openStream(m4a); }, &heard);
    EXPECT_EQ(stated.countedFrames(), -1);
    EXPECT_EQ(heard.detector, nullptr);
}

// libsndfile takes any file named .mp3 for MPEG audio; a module under that
// name must still be refused as a stream and reach the module loader.
TEST(FormatModule, MisnamedModuleReachesTheModuleLoader) {
    const std::filesystem::path module = kFormats / "modules" / "hiscreen.mod";
    TempDir dir;
    const std::string renamed = dir.file("song.mp3");
    std::filesystem::copy_file(module, renamed);
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_StreamCreateFile(0, renamed.c_str(), 0, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
    const uint32_t handle = BASS_MusicLoad(0, renamed.c_str(), 0, 0, 0x220000, 0);
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(BASS_ChannelGetLength(handle, BASS_POS_BYTE), 338688u * 4);
    // And a stream is no module.
    const std::string wav = (kFormats / "gen" / "wav-pcm16-stereo.wav").string();
    EXPECT_EQ(BASS_MusicLoad(0, wav.c_str(), 0, 0, 0x220000, 0), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
    BASS_Free();
}

#endif

} // namespace
} // namespace stepchart::test
