// Helpers shared by the engine tests: a temporary folder, WAV files written
// with libsndfile from a sample function, and whole-channel reads.
#pragma once

#include "audio/bass.h"

#include <sndfile.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace stepchart::test {

class TempDir {
public:
    TempDir() {
        std::random_device seed;
        path_ = std::filesystem::temp_directory_path() /
                ("stepchart-engine-" + std::to_string(seed()) + std::to_string(seed()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Writes a 16-bit PCM WAV whose sample (frame, channel) is sample(frame, channel).
inline void writeWav(const std::string &path, int channels, int rate, int64_t frames,
                     const std::function<int16_t(int64_t, int)> &sample) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<int16_t> data(static_cast<size_t>(frames * channels));
    for (int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            data[static_cast<size_t>(f * channels + c)] = sample(f, c);
    EXPECT_EQ(sf_writef_short(file, data.data(), frames), frames);
    sf_close(file);
}

// Every sample from the current position to the end, through GetData.
inline std::vector<int16_t> readToEnd(uint32_t handle) {
    std::vector<int16_t> all;
    std::vector<int16_t> block(8192);
    for (;;) {
        const uint32_t bytes =
            BASS_ChannelGetData(handle, block.data(), static_cast<uint32_t>(block.size() * 2));
        if (bytes == BASS_FAIL32) {
            EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_ENDED);
            break;
        }
        all.insert(all.end(), block.begin(), block.begin() + bytes / 2);
    }
    return all;
}

// Up to `samples` samples from the current position, through GetData.
inline std::vector<int16_t> readSamples(uint32_t handle, size_t samples) {
    std::vector<int16_t> out(samples);
    size_t done = 0;
    while (done < samples) {
        const uint32_t bytes = BASS_ChannelGetData(handle, out.data() + done,
                                                   static_cast<uint32_t>((samples - done) * 2));
        if (bytes == BASS_FAIL32 || bytes == 0)
            break;
        done += bytes / 2;
    }
    out.resize(done);
    return out;
}

inline uint32_t leftLevel(uint32_t level) { return level & 0xFFFFu; }
inline uint32_t rightLevel(uint32_t level) { return level >> 16; }

} // namespace stepchart::test
