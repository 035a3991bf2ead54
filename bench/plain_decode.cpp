// The baseline of bench/throughput: decodes a file once to its end into
// 16-bit samples, with libsndfile (libmpg123 for MPEG audio, libopenmpt for
// modules), and prints the frames it got. Nothing else: no seeking, no length
// checks, no tempo.
#include <libopenmpt/libopenmpt.hpp>
#include <mpg123.h>
#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <vector>

namespace {

int64_t decodeMpeg(const char *path) {
    int error = 0;
    mpg123_handle *handle = mpg123_new(nullptr, &error);
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0.0);
    // Clears every accepted output format first, so that the loop below leaves 16-bit samples as
    // the only encoding; the division by two bytes per sample at the end depends on that.
    mpg123_format_none(handle);
    const long *rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i)
        mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open(handle, path) != MPG123_OK)
        return -1;
    std::vector<unsigned char> buffer(65536);
    int64_t bytes = 0;
    for (;;) {
        size_t done = 0;
        // The last read can deliver bytes along with a status that ends the loop, so they are
        // added before the status is looked at. MPG123_NEW_FORMAT only announces the format, and
        // reading goes on after it.
        const int result = mpg123_read(handle, buffer.data(), buffer.size(), &done);
        bytes += static_cast<int64_t>(done);
        if (result != MPG123_OK && result != MPG123_NEW_FORMAT)
            break;
    }
    long rate = 0;
    int channels = 1;
    int encoding = 0;
    mpg123_getformat(handle, &rate, &channels, &encoding);
    mpg123_delete(handle);
    // Bytes to frames: a full 65536-byte buffer of stereo is 65536 / (2 * 2) = 16384 frames.
    return bytes / (2 * channels);
}

int64_t decodeModule(const char *path) {
    std::ifstream file(path, std::ios::binary);
    // A stream without a buffer discards what the module loader logs.
    std::ostream silent(nullptr);
    openmpt::module module(file, silent);
    // Room for 4096 stereo frames, two samples each.
    std::vector<int16_t> buffer(8192);
    int64_t frames = 0;
    while (const size_t got = module.read_interleaved_stereo(44100, 4096, buffer.data()))
        frames += static_cast<int64_t>(got);
    return frames;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: plain_decode FILE\n");
        return 2;
    }
    SF_INFO info{};
    SNDFILE *file = sf_open(argv[1], SFM_READ, &info);
    int64_t frames = 0;
    try {
        if (file && (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
            sf_close(file);
            frames = decodeMpeg(argv[1]);
        } else if (file) {
            std::vector<int16_t> buffer(static_cast<size_t>(4096 * info.channels));
            while (const sf_count_t got = sf_readf_short(file, buffer.data(), 4096))
                frames += got;
            sf_close(file);
        } else {
            // Also the path for a file libsndfile cannot open for other reasons; the module
            // constructor then throws, and the handler below turns that into exit status 1.
            frames = decodeModule(argv[1]);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "plain_decode: %s\n", e.what());
        return 1;
    }
    std::printf("%lld frames\n", static_cast<long long>(frames));
    // decodeMpeg returns -1 when the open fails.
    return frames >= 0 ? 0 : 1;
}
