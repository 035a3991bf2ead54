// The engine on small WAV files written by the test: lengths and byte
// arithmetic, exact positions, levels of known signals, the tempo call's
// plumbing, and every error code.
#include "audio/bass.h"
#include "audio/engine/channel.h"
#include "audio/engine/decoder.h"
#include "audio/engine/peak_index.h"

#include "tests/audio/test_engine_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace stepchart::test {
namespace {

class Engine : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr)); }
    void TearDown() override { BASS_Free(); }

    uint32_t open(const std::string &path) {
        const uint32_t handle = BASS_StreamCreateFile(0, path.c_str(), 0, 0, BASS_STREAM_DECODE);
        EXPECT_NE(handle, 0u) << "error " << BASS_ErrorGetCode();
        return handle;
    }

    TempDir dir;
};

// A sample value that tells frame and channel apart.
int16_t ramp(int64_t frame, int channel) {
    return static_cast<int16_t>((frame * 7 + channel * 1000) % 30000 - 15000);
}

TEST_F(Engine, LengthAndByteArithmetic) {
    const std::string stereo = dir.file("stereo.wav");
    writeWav(stereo, 2, 44100, 10007, ramp);
    const uint32_t handle = open(stereo);
    EXPECT_EQ(BASS_ChannelGetLength(handle, BASS_POS_BYTE), 10007u * 4);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    EXPECT_EQ(BASS_ChannelBytes2Seconds(handle, 10007u * 4), 10007.0 / 44100.0);
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(handle, 0.5), 22050u * 4);
    // Rounds down to a whole frame, never up.
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(handle, 1.0 - 1e-9), 44099u * 4);
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(handle, 100.5 / 44100.0), 100u * 4);

    const std::string mono = dir.file("mono.wav");
    writeWav(mono, 1, 22050, 999, ramp);
    const uint32_t monoHandle = open(mono);
    EXPECT_EQ(BASS_ChannelGetLength(monoHandle, BASS_POS_BYTE), 999u * 2);
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(monoHandle, 0.5), 11025u * 2);
    EXPECT_EQ(BASS_ChannelBytes2Seconds(monoHandle, 11025u * 2), 0.5);
}

TEST_F(Engine, FullDecodeYieldsTheSamplesAndTheLength) {
    const std::string path = dir.file("ramp.wav");
    writeWav(path, 2, 44100, 30001, ramp);
    const uint32_t handle = open(path);
    const std::vector<int16_t> all = readToEnd(handle);
    ASSERT_EQ(all.size() * 2, BASS_ChannelGetLength(handle, BASS_POS_BYTE));
    for (int64_t f = 0; f < 30001; ++f)
        ASSERT_EQ(all[static_cast<size_t>(f * 2 + 1)], ramp(f, 1)) << "frame " << f;
    int16_t sample[2];
    EXPECT_EQ(BASS_ChannelGetData(handle, sample, sizeof sample), BASS_FAIL32);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    EXPECT_EQ(BASS_ChannelGetPosition(handle, BASS_POS_BYTE), 30001u * 4);
}

TEST_F(Engine, SetPositionLandsOnTheExactFrame) {
    const std::string path = dir.file("ramp.wav");
    writeWav(path, 2, 44100, 50000, ramp);
    const uint32_t handle = open(path);
    // Forward, backward and inside a frame (rounded down).
    for (const uint64_t frame : {40000u, 123u, 49999u, 0u, 31337u}) {
        ASSERT_TRUE(BASS_ChannelSetPosition(handle, frame * 4 + 3, BASS_POS_BYTE));
        EXPECT_EQ(BASS_ChannelGetPosition(handle, BASS_POS_BYTE), frame * 4);
        const std::vector<int16_t> got = readSamples(handle, 2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], ramp(static_cast<int64_t>(frame), 0)) << "frame " << frame;
        EXPECT_EQ(got[1], ramp(static_cast<int64_t>(frame), 1)) << "frame " << frame;
    }
}

TEST_F(Engine, PositionAtOrPastTheEndIsRefusedAndKept) {
    const std::string path = dir.file("short.wav");
    writeWav(path, 2, 44100, 1000, ramp);
    const uint32_t handle = open(path);
    ASSERT_TRUE(BASS_ChannelSetPosition(handle, 400, BASS_POS_BYTE));
    for (const uint64_t bytes : {4000ull, 4003ull, 1ull << 40}) {
        EXPECT_FALSE(BASS_ChannelSetPosition(handle, bytes, BASS_POS_BYTE));
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
        EXPECT_EQ(BASS_ChannelGetPosition(handle, BASS_POS_BYTE), 400u);
    }
    EXPECT_TRUE(BASS_ChannelSetPosition(handle, 3996, BASS_POS_BYTE));
}

TEST_F(Engine, LevelIsThePeakOfTwentyMillisecondsFromThePosition) {
    // 882 frames at 44.1 kHz. Inside the window at frame 1000: left reaches
    // -32768 on its last frame, right 12345 on its first; just outside it
    // both sides hold louder samples that must not count.
    const std::string path = dir.file("peaks.wav");
    writeWav(path, 2, 44100, 4000, [](int64_t f, int c) -> int16_t {
        if (f == 999 || f == 1882)
            return 32767;
        if (c == 0)
            return f == 1881 ? -32768 : (f > 1000 && f < 1881 ? -100 : 0);
        return f == 1000 ? 12345 : 0;
    });
    const uint32_t handle = open(path);
    ASSERT_TRUE(BASS_ChannelSetPosition(handle, 1000 * 4, BASS_POS_BYTE));
    const uint32_t level = BASS_ChannelGetLevel(handle);
    EXPECT_EQ(leftLevel(level), 32768u);
    EXPECT_EQ(rightLevel(level), 12345u);
    EXPECT_EQ(BASS_ChannelGetPosition(handle, BASS_POS_BYTE), 1882u * 4);
    // Fewer frames at the end, then nothing left.
    ASSERT_TRUE(BASS_ChannelSetPosition(handle, 3999 * 4, BASS_POS_BYTE));
    EXPECT_EQ(BASS_ChannelGetLevel(handle), 0u);
    EXPECT_EQ(BASS_ChannelGetLevel(handle), BASS_FAIL32);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
}

TEST_F(Engine, LevelOfMonoAndOfMoreThanTwoChannels) {
    const std::string mono = dir.file("mono.wav");
    writeWav(mono, 1, 8000, 1000, [](int64_t f, int) -> int16_t { return f == 100 ? -9000 : 5; });
    const uint32_t monoHandle = open(mono);
    // 160 frames at 8 kHz: frame 100 is inside the window from 0.
    EXPECT_EQ(BASS_ChannelGetLevel(monoHandle), 9000u | (9000u << 16));
    EXPECT_EQ(BASS_ChannelGetPosition(monoHandle, BASS_POS_BYTE), 160u * 2);

    // Even channels are left, odd ones right.
    const std::string quad = dir.file("quad.wav");
    const int16_t peaks[4] = {100, 3000, -20000, 7000};
    writeWav(quad, 4, 44100, 2000,
             [&](int64_t f, int c) -> int16_t { return f == 10 ? peaks[c] : 0; });
    const uint32_t quadHandle = open(quad);
    const uint32_t level = BASS_ChannelGetLevel(quadHandle);
    EXPECT_EQ(leftLevel(level), 20000u);
    EXPECT_EQ(rightLevel(level), 7000u);
    EXPECT_EQ(BASS_ChannelGetLength(quadHandle, BASS_POS_BYTE), 2000u * 8);
}

// Clicks (a decaying 1 kHz blip) at the given tempo from `from` to `to` seconds.
double clickTrack(int64_t frame, int rate, double bpm) {
    const double t = static_cast<double>(frame) / rate;
    const double sinceBeat = std::fmod(t, 60.0 / bpm);
    if (sinceBeat > 0.03)
        return 0.0;
    return 0.8 * std::exp(-sinceBeat * 150.0) *
           std::sin(2.0 * std::numbers::pi * 1000.0 * sinceBeat);
}

TEST_F(Engine, TempoCoversTheAskedStretchAndKeepsTheChannel) {
    // 100 BPM for 20 s, then 150 BPM for 20 s, in stereo.
    const int rate = 22050;
    const std::string path = dir.file("clicks.wav");
    writeWav(path, 2, rate, 40 * rate, [&](int64_t f, int) -> int16_t {
        const double bpm = f < 20 * rate ? 100.0 : 150.0;
        return static_cast<int16_t>(std::lrint(32767.0 * clickTrack(f, rate, bpm)));
    });
    const uint32_t handle = open(path);
    ASSERT_TRUE(BASS_ChannelSetPosition(handle, 4000, BASS_POS_BYTE));
    const float first = BASS_FX_BPM_DecodeGet(handle, 0.0, 20.0, 0, 0x10003, nullptr);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    EXPECT_NEAR(first, 100.0, 1.0);
    const float second = BASS_FX_BPM_DecodeGet(handle, 20.0, 40.0, 0, 0x10003, nullptr);
    EXPECT_NEAR(second, 150.0, 1.5);
    // A range folds the tempo by octaves into it.
    const float folded = BASS_FX_BPM_DecodeGet(handle, 20.0, 40.0, 50u | (100u << 16), 0, nullptr);
    EXPECT_NEAR(folded, 75.0, 1.0);
    // The channel stays open where it was.
    EXPECT_EQ(BASS_ChannelGetPosition(handle, BASS_POS_BYTE), 4000u);
    EXPECT_NE(BASS_ChannelGetLength(handle, BASS_POS_BYTE), BASS_FAIL64);
}

// A ProTracker module: a decaying noise hit on every fourth row at speed 6,
// four patterns at 125 BPM (0.48 s a beat, 30.72 s), then five at 150 BPM
// (0.4 s a beat, 32 s).
std::string twoTempoModule() {
    std::string mod = std::string("two tempos").append(10, '\0');
    const int hitBytes = 2000;
    const int words = hitBytes / 2;
    // Name, length in words, fine tune, volume 64, no loop.
    mod += std::string(22, '\0') +
           std::string{
               static_cast<char>(words >> 8), static_cast<char>(words & 0xFF), 0, 64, 0, 0, 0, 1};
    for (int sample = 2; sample <= 31; ++sample)
        mod += std::string(22, '\0') + std::string{0, 0, 0, 0, 0, 0, 0, 1};
    std::string orders(128, '\0');
    for (int i = 4; i < 9; ++i)
        orders[static_cast<size_t>(i)] = 1;
    mod += std::string{9, 127} + orders + "M.K.";
    for (const int bpm : {125, 150})
        for (int row = 0; row < 64; ++row) {
            const bool hit = row % 4 == 0;
            mod += hit ? std::string{0x01, static_cast<char>(0xAC), 0x10, 0}
                       : std::string(4, '\0'); // period 428
            mod += std::string(4, '\0');
            mod +=
                row == 0 ? std::string{0, 0, 0x0F, static_cast<char>(bpm)} : std::string(4, '\0');
            mod += row == 0 ? std::string{0, 0, 0x0F, 6} : std::string(4, '\0');
        }
    uint32_t noise = 12345;
    for (int i = 0; i < hitBytes; ++i) {
        noise = noise * 1103515245u + 12345u;
        const double decay = std::exp(-i / 300.0);
        mod += static_cast<char>(static_cast<int>(static_cast<int8_t>(noise >> 24) * decay));
    }
    return mod;
}

// A module's tempo pass listens to its own cheaper rendering: the stretch
// asked for must still be the one heard, and the channel stays as it was.
TEST_F(Engine, ModuleTempoCoversTheAskedStretch) {
    const std::string path = dir.file("tempos.mod");
    std::ofstream(path, std::ios::binary) << twoTempoModule();
    const uint32_t handle = BASS_MusicLoad(0, path.c_str(), 0, 0, 0x220000, 0);
    ASSERT_NE(handle, 0u) << "error " << BASS_ErrorGetCode();
    EXPECT_NEAR(BASS_ChannelBytes2Seconds(handle, BASS_ChannelGetLength(handle, BASS_POS_BYTE)),
                62.72, 0.01);
    ASSERT_TRUE(BASS_ChannelSetPosition(handle, 4000, BASS_POS_BYTE));
    EXPECT_NEAR(BASS_FX_BPM_DecodeGet(handle, 0.0, 30.0, 0, 0x10003, nullptr), 125.0, 0.05);
    EXPECT_NEAR(BASS_FX_BPM_DecodeGet(handle, 31.0, 62.72, 0, 0x10003, nullptr), 150.0, 0.05);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    EXPECT_EQ(BASS_ChannelGetPosition(handle, BASS_POS_BYTE), 4000u);
}

TEST_F(Engine, TempoOfSilenceIsZeroWithoutError) {
    const std::string path = dir.file("silence.wav");
    writeWav(path, 2, 44100, 44100 * 5, [](int64_t, int) -> int16_t { return 0; });
    const uint32_t handle = open(path);
    const float bpm = BASS_FX_BPM_DecodeGet(handle, 0.0, 5.0, 0, 0x10003, nullptr);
    EXPECT_EQ(bpm, 0.0f);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
}

TEST_F(Engine, BadHandleFailsEveryChannelCall) {
    const uint32_t bad = 0xBADu;
    int16_t buffer[4];
    EXPECT_EQ(BASS_ChannelGetLength(bad, BASS_POS_BYTE), BASS_FAIL64);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(BASS_ChannelBytes2Seconds(bad, 4), -1.0);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(BASS_ChannelSeconds2Bytes(bad, 1.0), BASS_FAIL64);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(BASS_ChannelSetPosition(bad, 0, BASS_POS_BYTE), 0);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(BASS_ChannelGetPosition(bad, BASS_POS_BYTE), BASS_FAIL64);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(BASS_ChannelGetLevel(bad), BASS_FAIL32);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(BASS_ChannelGetData(bad, buffer, sizeof buffer), BASS_FAIL32);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    EXPECT_EQ(BASS_FX_BPM_DecodeGet(bad, 0.0, 1.0, 0, 0x10003, nullptr), 0.0f);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST_F(Engine, FreeReleasesEveryChannel) {
    const std::string path = dir.file("a.wav");
    writeWav(path, 2, 44100, 100, ramp);
    const uint32_t handle = open(path);
    ASSERT_TRUE(BASS_Free());
    ASSERT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    EXPECT_EQ(BASS_ChannelGetLength(handle, BASS_POS_BYTE), BASS_FAIL64);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST_F(Engine, OpenErrorsTellMissingFromNotAudio) {
    const std::string text = dir.file("notes.mp3");
    std::ofstream(text) << "These are not the samples you are looking for.\n";
    struct Case {
        std::string path;
        int code;
    };
    const Case cases[] = {
        {dir.file("missing.wav"), BASS_ERROR_FILEOPEN},
        {dir.file(""), BASS_ERROR_FILEOPEN}, // the folder itself
        {text, BASS_ERROR_FILEFORM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(BASS_StreamCreateFile(0, c.path.c_str(), 0, 0, BASS_STREAM_DECODE), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), c.code);
        EXPECT_EQ(BASS_MusicLoad(0, c.path.c_str(), 0, 0, 0x220000, 0), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), c.code);
    }
    // Memory, a slice of a file and a null name are not supported.
    const std::string path = dir.file("a.wav");
    writeWav(path, 2, 44100, 100, ramp);
    EXPECT_EQ(BASS_StreamCreateFile(1, path.c_str(), 0, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    EXPECT_EQ(BASS_StreamCreateFile(0, path.c_str(), 44, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    EXPECT_EQ(BASS_StreamCreateFile(0, nullptr, 0, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
}

// Seconds back to frames: a frame's own seconds (as
// BASS_ChannelBytes2Seconds gives them) are that frame, the length's own
// seconds are the length, and a hair less is the frame before. The tempo
// pass over a whole song asks for its length's seconds, and only the whole
// length takes what the counting decode at open heard.
TEST_F(Engine, EveryFramesOwnSecondsMapBackToIt) {
    for (const int rate : {32000, 44100, 48000}) {
        SCOPED_TRACE(rate);
        const std::string path = dir.file("rate" + std::to_string(rate) + ".wav");
        writeWav(path, 2, rate, 10, ramp);
        const uint32_t handle = open(path);
        std::vector<int64_t> lengths;
        for (int64_t n = 1; n <= 100000; ++n)
            lengths.push_back(n);
        for (const int64_t minutes : {1, 5, 20, 60, 720})
            for (int64_t d = -1000; d <= 1000; ++d)
                lengths.push_back(minutes * 60 * rate + d);
        int64_t wrong = 0;
        for (const int64_t length : lengths) {
            const double seconds =
                BASS_ChannelBytes2Seconds(handle, static_cast<uint64_t>(length) * 4);
            wrong += engine::frameAtSeconds(seconds, rate, length) != length;
            wrong += engine::frameAtSeconds(seconds, rate, length + 1) != length;
            wrong += engine::frameAtSeconds(std::nextafter(seconds, 0.0), rate, length + 1) !=
                     length - 1;
        }
        EXPECT_EQ(wrong, 0) << "of " << lengths.size() * 3;
    }
}

// The ramp as a song on disk whose decoders' seeks fail on request, whose
// data can be cut short and which can go away or change: every opening
// makes a decoder over this one state.
struct RampSong {
    explicit RampSong(int64_t length) : frames(length) {}
    int64_t frames;
    // The next this many seeks fail; after a failure the decoder is left at
    // the end, as a decoder whose seek went astray may be.
    int failing = 0;
    // Frames the data holds, for a file cut since it was measured.
    int64_t holds = std::numeric_limits<int64_t>::max();
    // Opening fails (the file has gone).
    bool gone = false;
    // What an opening finds.
    int channels = 2;
    int rate = 44100;
    // What an opening finds in place of frame n: frame n + shift (another
    // song of the same rate, channels and length).
    int64_t shift = 0;
    int openings = 0;
};

class RampDecoder final : public engine::Decoder {
public:
    explicit RampDecoder(std::shared_ptr<RampSong> song) : song_(std::move(song)) {
        channels_ = song_->channels;
        rate_ = song_->rate;
        shift_ = song_->shift;
    }
    engine::StatedLength statedLength() const override { return {song_->frames, false, 0}; }

protected:
    int64_t readFrames(int16_t *out, int64_t frames) override {
        const int64_t n =
            std::clamp<int64_t>(std::min(song_->frames, song_->holds) - position_, 0, frames);
        for (int64_t f = 0; f < n; ++f)
            for (int c = 0; c < channels_; ++c)
                out[f * channels_ + c] = ramp(position_ + f + shift_, c);
        return n;
    }
    bool seekFrames(int64_t frame) override {
        if (song_->failing > 0 || frame > song_->frames) {
            song_->failing -= song_->failing > 0;
            position_ = song_->frames;
            return false;
        }
        position_ = frame;
        return true;
    }
    bool forwardIsCheaper(int64_t) const override { return false; }

private:
    std::shared_ptr<RampSong> song_;
    int64_t shift_ = 0;
};

engine::Opener opening(const std::shared_ptr<RampSong> &song) {
    return [song]() -> std::unique_ptr<engine::Decoder> {
        if (song->gone)
            throw engine::OpenError(BASS_ERROR_FILEOPEN, "no such file");
        ++song->openings;
        return std::make_unique<RampDecoder>(song);
    };
}

std::vector<int16_t> rampFrames(int64_t from, int64_t count) {
    std::vector<int16_t> frames;
    for (int64_t f = from; f < from + count; ++f)
        for (int c = 0; c < 2; ++c)
            frames.push_back(ramp(f, c));
    return frames;
}

// One failed seek must not silence the rest of the song: the channel opens
// it again and gets there by decoding from the start.
TEST(ChannelSeek, OneFailedSeekIsRecoveredFromTheStart) {
    const auto song = std::make_shared<RampSong>(441000);
    engine::Channel channel(opening(song));
    ASSERT_EQ(channel.length(), 441000);
    std::vector<int16_t> got(2000);
    channel.setPosition(300000);
    ASSERT_EQ(channel.read(got.data(), 1000), 1000);
    EXPECT_EQ(got, rampFrames(300000, 1000));
    ASSERT_EQ(song->openings, 1);
    song->failing = 1;
    for (const int64_t at : {100000, 200000, 400000, 440500}) {
        SCOPED_TRACE(at);
        channel.setPosition(at);
        ASSERT_EQ(channel.read(got.data(), 1000), std::min<int64_t>(1000, 441000 - at));
        got.resize(static_cast<size_t>(std::min<int64_t>(1000, 441000 - at) * 2));
        EXPECT_EQ(got, rampFrames(at, std::min<int64_t>(1000, 441000 - at)));
    }
    EXPECT_EQ(song->openings, 2);
}

// A file cut after its length was measured: wherever the data no longer
// reaches (by a straight read, or by decoding from the start after a failed
// seek), the read fails instead of reading as silence; what is still there
// reads as before.
TEST(ChannelSeek, DataThatEndsBeforeTheMeasuredLengthIsAnError) {
    const auto song = std::make_shared<RampSong>(441000);
    engine::Channel channel(opening(song));
    ASSERT_EQ(channel.length(), 441000);
    song->holds = 150000;
    std::vector<int16_t> got(2000, 1);
    channel.setPosition(149500);
    EXPECT_THROW(channel.read(got.data(), 1000), engine::SeekError);
    song->failing = 1;
    channel.setPosition(200000);
    EXPECT_THROW(channel.read(got.data(), 1000), engine::SeekError);
    channel.setPosition(100000);
    ASSERT_EQ(channel.read(got.data(), 1000), 1000);
    EXPECT_EQ(got, rampFrames(100000, 1000));
}

// Where the seek fails and the song cannot be opened again, or opens as
// another song (other channels, another rate), the read and the level
// fail: no run may chart silence it did not hear, nor another song's
// frames.
TEST(ChannelSeek, APositionNoWayReachesIsAnError) {
    const auto song = std::make_shared<RampSong>(441000);
    engine::Channel channel(opening(song));
    std::vector<int16_t> got(2000);
    song->gone = true;
    song->failing = 2;
    channel.setPosition(100000);
    EXPECT_THROW(channel.read(got.data(), 1000), engine::SeekError);
    EXPECT_THROW(channel.level(), engine::SeekError);
    song->gone = false;
    for (const auto &[channels, rate] : {std::pair{1, 44100}, std::pair{2, 48000}}) {
        SCOPED_TRACE(rate);
        song->channels = channels;
        song->rate = rate;
        song->failing = 1;
        channel.setPosition(150000);
        EXPECT_THROW(channel.read(got.data(), 1000), engine::SeekError);
    }
    // Once the song reads as it did, so does the channel.
    song->channels = 2;
    song->rate = 44100;
    channel.setPosition(200000);
    ASSERT_EQ(channel.read(got.data(), 1000), 1000);
    EXPECT_EQ(got, rampFrames(200000, 1000));
}

// A song rewritten in place (same name, rate, channels and length, other
// audio) while it is read: where the channel must open it again and decode
// forward, the frames it decodes again are not those it saw, and the read
// fails, saying so, instead of giving the other song's frames.
TEST(ChannelSeek, ASongWhoseAudioChangedSinceItWasReadIsAnError) {
    const auto song = std::make_shared<RampSong>(441000);
    engine::Channel channel(opening(song));
    std::vector<int16_t> got(2 * 4096);
    // The straight read the tempo pass makes.
    while (channel.read(got.data(), 4096) > 0) {
    }
    song->shift = 1;
    song->failing = 1;
    channel.setPosition(300000);
    try {
        channel.read(got.data(), 1000);
        ADD_FAILURE() << "read the other song's frames";
    } catch (const engine::SeekError &e) {
        EXPECT_NE(std::string(e.what()).find("the file was changed while it was read"),
                  std::string::npos)
            << e.what();
    }
    // The same song opened again reads on as before.
    song->shift = 0;
    song->failing = 1;
    channel.setPosition(300000);
    ASSERT_EQ(channel.read(got.data(), 1000), 1000);
    got.resize(2000);
    EXPECT_EQ(got, rampFrames(300000, 1000));
}

// Another file renamed over the song while it is read, of the same rate and
// channels: once the channel must open the song again (after the tempo
// pass, to read from the start), it fails with BASS_ERROR_POSITION and
// says why, and so does libmpg123's own opening again of an MP3.
TEST_F(Engine, AnotherFileRenamedOverTheSongIsAnError) {
    const std::filesystem::path audio = STEPCHART_TEST_AUDIO_DIR;
    struct Case {
        const char *file;
        const char *other;
    };
    for (const Case &c :
         {Case{"gen/aac-lc-128k-44k-stereo.m4a", "gen/video-mpeg4-aac-44k-stereo.mp4"},
          Case{"gen/mp3-cbr128-44k-stereo.mp3", "gen/mp3-cbr128-44k-stereo-id3v2.mp3"},
          Case{"modules/mph.xm", "modules/finalman-quickie.xm"}}) {
        SCOPED_TRACE(c.file);
        const std::string name = std::filesystem::path(c.file).filename().string();
        const std::string path = dir.file(name);
        const std::string other = dir.file("other-" + name);
        std::filesystem::copy_file(audio / c.file, path);
        std::filesystem::copy_file(audio / c.other, other);
        const bool module = std::string(c.file).rfind("modules/", 0) == 0;
        const uint32_t handle =
            module ? BASS_MusicLoad(0, path.c_str(), 0, 0, 0x220000, 0) : open(path);
        ASSERT_NE(handle, 0u);
        ASSERT_GT(readToEnd(handle).size(), 4000u);
        std::filesystem::rename(other, path);
        ASSERT_TRUE(BASS_ChannelSetPosition(handle, 0, BASS_POS_BYTE));
        int16_t start[2000];
        EXPECT_EQ(BASS_ChannelGetData(handle, start, sizeof start), BASS_FAIL32);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
        EXPECT_NE(std::string(BASS_ErrorGetReason()).find("while it was read"), std::string::npos)
            << BASS_ErrorGetReason();
        std::filesystem::remove(path);
    }
}

// A straight read yields the same frames in blocks of any size, also where
// a damaged packet left a gap of silence: the silence comes before the
// frame that follows it, never inside it where a read happens to end.
TEST(EngineDecoders, AStraightReadIsTheSameInAnyBlockSize) {
    const std::filesystem::path audio = STEPCHART_TEST_AUDIO_DIR;
    for (const char *file : {"hostile/damaged-packet.m4a", "hostile/damaged-frames.flac",
                             "hostile/flipped-byte.flac", "gen/aac-lc-128k-44k-stereo.m4a"}) {
        SCOPED_TRACE(file);
        const auto readAll = [&](int64_t block) {
            const std::unique_ptr<engine::Decoder> decoder =
                engine::openStream((audio / file).string());
            std::vector<int16_t> all;
            std::vector<int16_t> part(static_cast<size_t>(block * decoder->channels()));
            for (int64_t got; (got = decoder->read(part.data(), block)) > 0;)
                all.insert(all.end(), part.begin(), part.begin() + got * decoder->channels());
            return all;
        };
        const std::vector<int16_t> whole = readAll(8192);
        ASSERT_GT(whole.size(), 400000u);
        for (const int64_t block : {1000, 4096, 777}) {
            SCOPED_TRACE(block);
            const std::vector<int16_t> parts = readAll(block);
            ASSERT_EQ(parts.size(), whole.size());
            EXPECT_TRUE(parts == whole);
        }
    }
}

// A damaged FLAC file is decoded again through seeks on the file opened
// afresh: another file renamed over it is never what those seeks read, and
// the read fails where the song's own data can no longer be reached.
TEST_F(Engine, DamagedFlacIsNotRebuiltFromAnotherFile) {
    const std::filesystem::path audio = STEPCHART_TEST_AUDIO_DIR;
    const std::string path = dir.file("song.flac");
    const std::string other = dir.file("other.flac");
    std::filesystem::copy_file(audio / "hostile/damaged-frames.flac", path);
    std::filesystem::copy_file(audio / "gen/flac-24-stereo.flac", other);
    const uint32_t handle = open(path);
    ASSERT_NE(handle, 0u);
    std::filesystem::rename(other, path);
    std::vector<int16_t> block(8192);
    uint64_t bytes = 0;
    for (uint32_t got; (got = BASS_ChannelGetData(handle, block.data(), 16384)) != BASS_FAIL32;)
        bytes += got;
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
    // Up to the damage, the song's own frames.
    EXPECT_GT(bytes, 4u * 44100 * 4);
    EXPECT_LT(bytes, 5u * 44100 * 4);
}

// libmpg123's decoder opens its file again to go back to the start: another
// file in its place is no way back.
TEST_F(Engine, Mpg123OpensOnlyTheFileItFirstOpened) {
    const std::filesystem::path audio = STEPCHART_TEST_AUDIO_DIR;
    const std::string path = dir.file("song.mp3");
    const std::string other = dir.file("other.mp3");
    std::filesystem::copy_file(audio / "gen/mp3-cbr128-44k-stereo.mp3", path);
    std::filesystem::copy_file(audio / "gen/mp3-cbr128-44k-stereo-id3v2.mp3", other);
    const std::unique_ptr<engine::Decoder> decoder = engine::openMpg123(path);
    std::vector<int16_t> block(2 * 4096);
    ASSERT_EQ(decoder->read(block.data(), 4096), 4096);
    ASSERT_TRUE(decoder->seek(0));
    ASSERT_EQ(decoder->read(block.data(), 4096), 4096);
    std::filesystem::rename(other, path);
    EXPECT_FALSE(decoder->seek(0));
}

// A damaged stretch costs that stretch: the song keeps its length, a
// straight read yields all of it, and the channel's notes say where the
// damage was, once however many passes met it. A sound file has none.
TEST_F(Engine, DamagedAudioIsNotedWhereItIs) {
    const std::filesystem::path audio = STEPCHART_TEST_AUDIO_DIR;
    struct Case {
        const char *file;
        uint64_t frames; // 0: whatever the length says
        bool damaged;
    };
    for (const Case &c : {Case{"hostile/damaged-frames.flac", 441000, true},
                          Case{"hostile/flipped-byte.flac", 441000, true},
                          Case{"hostile/damaged-packet.m4a", 441000, true},
                          Case{"hostile/damaged-packet.wma", 0, true},
                          Case{"gen/wmav2-128k-44k-stereo.wma", 440320, false},
                          Case{"gen/vorbis-q4-44k-stereo.mka", 441536, false},
                          Case{"gen/aac-44k-then-48k-stereo.aac", 442381, false},
                          Case{"gen/flac-16-stereo.flac", 441000, false},
                          Case{"gen/aac-lc-128k-44k-stereo.m4a", 441000, false}}) {
        SCOPED_TRACE(c.file);
        const uint32_t handle = open((audio / c.file).string());
        ASSERT_NE(handle, 0u);
        const uint64_t frames =
            c.frames != 0 ? c.frames : BASS_ChannelGetLength(handle, BASS_POS_BYTE) / 4;
        EXPECT_EQ(BASS_ChannelGetLength(handle, BASS_POS_BYTE), frames * 4);
        EXPECT_EQ(readToEnd(handle).size(), frames * 2);
        const std::string first = BASS_ChannelGetNotes(handle);
        // Twice more over the whole song, once by seeks.
        ASSERT_TRUE(BASS_ChannelSetPosition(handle, 0, BASS_POS_BYTE));
        EXPECT_EQ(readToEnd(handle).size(), frames * 2);
        for (double t = 0.0; t < static_cast<double>(frames) / 44100.0; t += 0.37) {
            ASSERT_TRUE(BASS_ChannelSetPosition(handle, BASS_ChannelSeconds2Bytes(handle, t),
                                                BASS_POS_BYTE));
            EXPECT_NE(BASS_ChannelGetLevel(handle), BASS_FAIL32) << t;
        }
        const std::string later = BASS_ChannelGetNotes(handle);
        if (c.damaged) {
            EXPECT_EQ(first.rfind("damaged audio at 0:0", 0), 0u) << first;
            EXPECT_EQ(first.back(), '\n');
        } else {
            EXPECT_EQ(first, "");
        }
        EXPECT_EQ(later, "") << "said again";
    }
}

// A song that goes away while it is read, in each decoder: once a frame
// behind the decoder must be read again (after a full read, as after the
// tempo pass), the read fails with BASS_ERROR_POSITION, the code of any
// song that could not be read, whichever decoder failed. A decoder that
// keeps its file open (libsndfile) still reads it.
TEST_F(Engine, SongRemovedWhileItIsReadFailsAsAPosition) {
    const std::filesystem::path audio = STEPCHART_TEST_AUDIO_DIR;
    struct Case {
        const char *file;
        bool module;
        bool readsOn;
    };
    for (const Case &c : {Case{"gen/wav-pcm16-stereo.wav", false, true},
                          Case{"gen/mp3-cbr128-44k-stereo.mp3", false, false},
                          Case{"gen/aac-lc-128k-44k-stereo.m4a", false, false},
                          Case{"modules/mph.xm", true, false}}) {
        SCOPED_TRACE(c.file);
        const std::string path = dir.file(std::filesystem::path(c.file).filename().string());
        std::filesystem::copy_file(audio / c.file, path);
        const uint32_t handle =
            c.module ? BASS_MusicLoad(0, path.c_str(), 0, 0, 0x220000, 0) : open(path);
        ASSERT_NE(handle, 0u);
        const std::vector<int16_t> all = readToEnd(handle);
        ASSERT_GT(all.size(), 4000u);
        std::filesystem::remove(path);
        ASSERT_TRUE(BASS_ChannelSetPosition(handle, 0, BASS_POS_BYTE));
        int16_t start[2000];
        const uint32_t got = BASS_ChannelGetData(handle, start, sizeof start);
        if (c.readsOn) {
            ASSERT_EQ(got, sizeof start);
            EXPECT_TRUE(std::equal(start, start + 2000, all.begin()));
        } else {
            EXPECT_EQ(got, BASS_FAIL32);
            EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
        }
    }
}

// An MP3 decoder reaches the start of the song by opening the file again: a
// song that has gone since it was opened cannot be read there, and the
// level says so instead of reading as silence.
TEST_F(Engine, LevelWhereTheSongCannotBeReadAgainIsAnError) {
    const std::string path = dir.file("song.mp3");
    std::filesystem::copy_file(
        std::filesystem::path(STEPCHART_TEST_AUDIO_DIR) / "gen/mp3-cbr128-44k-stereo.mp3", path);
    const uint32_t handle = open(path);
    ASSERT_TRUE(
        BASS_ChannelSetPosition(handle, BASS_ChannelSeconds2Bytes(handle, 5.0), BASS_POS_BYTE));
    EXPECT_GT(leftLevel(BASS_ChannelGetLevel(handle)), 15000u);
    std::filesystem::remove(path);
    for (const double at : {0.1, 6.0}) {
        SCOPED_TRACE(at);
        ASSERT_TRUE(
            BASS_ChannelSetPosition(handle, BASS_ChannelSeconds2Bytes(handle, at), BASS_POS_BYTE));
        EXPECT_EQ(BASS_ChannelGetLevel(handle), BASS_FAIL32);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
    }
}

// A WAV cut after it was opened: a level or the tempo over what is gone
// fails with BASS_ERROR_POSITION, never reads as silence; a level before
// the cut still reads.
TEST_F(Engine, SongCutAfterItWasOpenedFailsWhereItEnds) {
    const std::string path = dir.file("song.wav");
    writeWav(path, 2, 44100, 441000, ramp);
    const uint32_t handle = open(path);
    ASSERT_EQ(BASS_ChannelGetLength(handle, BASS_POS_BYTE), 441000u * 4);
    std::filesystem::resize_file(path, 44 + 200000 * 4);
    // Past the cut, and a window across it.
    for (const double at : {5.0, 4.53}) {
        SCOPED_TRACE(at);
        ASSERT_TRUE(
            BASS_ChannelSetPosition(handle, BASS_ChannelSeconds2Bytes(handle, at), BASS_POS_BYTE));
        EXPECT_EQ(BASS_ChannelGetLevel(handle), BASS_FAIL32);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
    }
    ASSERT_TRUE(
        BASS_ChannelSetPosition(handle, BASS_ChannelSeconds2Bytes(handle, 1.0), BASS_POS_BYTE));
    EXPECT_NE(BASS_ChannelGetLevel(handle), BASS_FAIL32);
    EXPECT_EQ(BASS_FX_BPM_DecodeGet(handle, 0.0, 10.0, 0, 0, nullptr), 0.0f);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
}

// The peak index, fed in uneven pieces: over any window it gives the exact
// peak of each side or says it cannot, and over whole blocks it always can.
TEST(PeakIndex, GivesTheExactPeakOrNone) {
    std::mt19937 random(27);
    for (const int channels : {1, 2, 3}) {
        SCOPED_TRACE(channels);
        const int64_t frames = 50000;
        std::vector<int16_t> samples(static_cast<size_t>(frames * channels));
        std::uniform_int_distribution<int> loud(-32768, 32767), quiet(-3000, 3000), pick(0, 99);
        for (int16_t &sample : samples)
            sample = static_cast<int16_t>(pick(random) == 0 ? loud(random) : quiet(random));
        engine::PeakIndex index(channels);
        std::uniform_int_distribution<int64_t> piece(1, 3000);
        for (int64_t at = 0; at < frames;) {
            const int64_t count = std::min(frames - at, piece(random));
            index.add(samples.data() + at * channels, count, frames);
            at += count;
        }
        ASSERT_EQ(index.frames(), frames);
        const auto exact = [&](int64_t from, int64_t to, int side) {
            int peak = 0;
            for (int64_t f = from; f < to; ++f)
                for (int c = side; c < channels; c += 2)
                    peak = std::max(peak,
                                    std::abs(int{samples[static_cast<size_t>(f * channels + c)]}));
            return peak;
        };
        std::uniform_int_distribution<int64_t> start(0, frames - 1), length(1, 2000);
        int answered = 0;
        for (int i = 0; i < 3000; ++i) {
            const int64_t from = start(random);
            const int64_t to = std::min(frames, from + length(random));
            int peak[2] = {-1, -1};
            if (!index.peaks(from, to, peak))
                continue;
            ++answered;
            ASSERT_EQ(peak[0], exact(from, to, 0)) << from << ".." << to;
            ASSERT_EQ(peak[1], channels == 1 ? 0 : exact(from, to, 1)) << from << ".." << to;
        }
        EXPECT_GT(answered, 0);
        for (int64_t block = 0; block + 3 <= frames / 128; block += 7) {
            int peak[2] = {-1, -1};
            ASSERT_TRUE(index.peaks(block * 128, (block + 3) * 128, peak));
            EXPECT_EQ(peak[0], exact(block * 128, (block + 3) * 128, 0));
        }
        int peak[2];
        EXPECT_FALSE(index.peaks(frames - 10, frames + 1, peak));
        index.clear();
        EXPECT_EQ(index.frames(), 0);
        EXPECT_FALSE(index.peaks(0, 100, peak));
    }
}

// Float decoders' samples become 16-bit codes as lrintf would round them
// (nearest, ties to even), clipped to the 16-bit range, NaN as silence.
// Every float near each code and its half-way points, and a sweep over all
// bit patterns, in runs whose length is no multiple of the vector width.
TEST(FloatToShort, RoundsToNearestEvenAndClips) {
    std::vector<float> in = {0.0f,
                             -0.0f,
                             1.0f,
                             -1.0f,
                             2.0f,
                             -2.0f,
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(),
                             0.5f / 32768.0f,
                             1.5f / 32768.0f,
                             -0.5f / 32768.0f,
                             -2.5f / 32768.0f};
    const std::vector<int16_t> named = {0,      0, 32767, -32768, 32767, -32768, 32767,
                                        -32768, 0, 0,     2,      0,     -2};
    for (int code = -33000; code <= 33000; ++code)
        for (const float offset : {0.0f, 0.5f, -0.5f})
            for (const float direction : {1.0f, -1.0f}) {
                const float exact = (static_cast<float>(code) + offset) / 32768.0f;
                in.push_back(exact);
                in.push_back(std::nextafter(exact, direction * 2.0f));
            }
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 65521) {
        const auto word = static_cast<uint32_t>(bits);
        float value;
        std::memcpy(&value, &word, sizeof value);
        in.push_back(value);
    }
    in.push_back(0.25f); // an odd count
    std::vector<int16_t> out(in.size());
    engine::floatToShort(in.data(), out.data(), static_cast<int64_t>(in.size()));
    for (size_t i = 0; i < named.size(); ++i)
        EXPECT_EQ(out[i], named[i]) << "input " << in[i];
    for (size_t i = named.size(); i < in.size(); ++i) {
        const float scaled = in[i] * 32768.0f;
        const long expected =
            std::isnan(scaled) ? 0 : std::lrint(std::clamp(scaled, -32768.0f, 32767.0f));
        ASSERT_EQ(out[i], expected) << "input " << in[i] << " at " << i;
    }
}

TEST(EngineLifecycle, StartAndRelease) {
    // Nothing started: calls fail with INIT, and Free fails harmlessly.
    EXPECT_EQ(BASS_Free(), 0);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
    EXPECT_EQ(BASS_StreamCreateFile(0, "/nonexistent.wav", 0, 0, BASS_STREAM_DECODE), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
    EXPECT_EQ(BASS_MusicLoad(0, "/nonexistent.mod", 0, 0, 0x220000, 0), 0u);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
    EXPECT_EQ(BASS_ChannelGetLength(1, BASS_POS_BYTE), BASS_FAIL64);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);

    // Arguments that cannot be honoured.
    EXPECT_EQ(BASS_Init(-1, 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    EXPECT_EQ(BASS_Init(-1, 100000000, 0, nullptr, nullptr), 0);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    EXPECT_EQ(BASS_Init(7, 44100, 0, nullptr, nullptr), 0);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);

    EXPECT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 1);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    EXPECT_EQ(BASS_Init(-1, 44100, 0, nullptr, nullptr), 0);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
    EXPECT_EQ(BASS_Free(), 1);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_OK);
    EXPECT_EQ(BASS_Free(), 0);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_INIT);
}

} // namespace
} // namespace stepchart::test
