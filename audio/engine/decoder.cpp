#include "audio/engine/decoder.h"

#include "audio/bass.h"
#include "platform/platform.h"

#include <libopenmpt/libopenmpt.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace stepchart::engine {

int64_t Decoder::read(int16_t *out, int64_t frames) {
    if (frames <= 0)
        return 0;
    const int64_t got = readFrames(out, frames);
    position_ += got;
    return got;
}

bool Decoder::seek(int64_t frame) {
    if (frame < 0)
        return false;
    if (frame == position_)
        return true;
    if (position_ >= 0 && frame > position_ && forwardIsCheaper(frame)) {
        const int64_t want = frame - position_;
        return skipFrames(want) == want;
    }
    if (seekFrames(frame))
        return true;
    // Wherever a failed seek left the format's own state, no later move may
    // count from here.
    position_ = -1;
    return false;
}

std::string songTime(int64_t frame, int rate) {
    if (rate <= 0 || frame < 0)
        return "?";
    const int64_t millis = frame * 1000 / rate;
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", static_cast<long long>(millis / 60000),
                  static_cast<long long>(millis / 1000 % 60),
                  static_cast<long long>(millis % 1000));
    return text;
}

void Decoder::noteDamage(int64_t from, int64_t to, const char *what) {
    std::string text = "damaged audio at " + songTime(from, rate_);
    if (to > from)
        text += " to " + songTime(to, rate_);
    note(text + ": " + what);
}

int64_t Decoder::skipFrames(int64_t frames) {
    // A fixed block, whatever the distance: skipping never grows memory.
    const int64_t blockFrames = framesPerBlock(channels_);
    std::vector<int16_t> scratch(static_cast<size_t>(blockFrames * channels_));
    int64_t done = 0;
    while (done < frames) {
        const int64_t want = std::min(blockFrames, frames - done);
        const int64_t got = read(scratch.data(), want);
        done += got;
        if (got < want)
            break;
    }
    return done;
}

namespace {

// Adding and taking away 1.5 * 2^23 rounds any |v| < 2^22 to the nearest
// whole number, ties to even, as lrintf does in the default rounding mode.
constexpr float kRoundingShift = 12582912.0f;

// Clipped first (NaN to 0), so the conversion is always defined.
int16_t toShort(float v) {
    v *= 32768.0f;
    v = v > 32767.0f ? 32767.0f : v;
    v = v < -32768.0f ? -32768.0f : v;
    v = v == v ? v : 0.0f;
    v = (v + kRoundingShift) - kRoundingShift;
    return static_cast<int16_t>(static_cast<int32_t>(v));
}

} // namespace

void floatToShort(const float *in, int16_t *out, int64_t count) {
    int64_t i = 0;
#if defined(__SSE2__)
    // Eight samples at a time: every sample of a float-decoding format and
    // of a module passes through here. The conversion rounds to nearest even
    // as toShort does; NaN is masked to 0 and the range clipped before it.
    const __m128 scale = _mm_set1_ps(32768.0f);
    const __m128 high = _mm_set1_ps(32767.0f);
    const __m128 low = _mm_set1_ps(-32768.0f);
    const auto clipped = [&](const float *from) {
        __m128 v = _mm_mul_ps(_mm_loadu_ps(from), scale);
        v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
        return _mm_cvtps_epi32(_mm_max_ps(_mm_min_ps(v, high), low));
    };
    for (; i + 8 <= count; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                         _mm_packs_epi32(clipped(in + i), clipped(in + i + 4)));
#endif
    for (; i < count; ++i)
        out[i] = toShort(in[i]);
}

int64_t readFileCallback(std::FILE *file, void *buffer, size_t bytes) {
    const size_t got = std::fread(buffer, 1, bytes, file);
    return got == 0 && std::ferror(file) ? -1 : static_cast<int64_t>(got);
}

int64_t seekFileCallback(std::FILE *file, int64_t offset, int whence) {
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return -1;
    if (!platform::seekFile(file, offset, whence))
        return -1;
    return platform::tellFile(file);
}

int64_t fileSizeCallback(std::FILE *file) {
    const int64_t here = platform::tellFile(file);
    if (here < 0 || !platform::seekFile(file, 0, SEEK_END))
        return -1;
    const int64_t size = platform::tellFile(file);
    return platform::seekFile(file, here, SEEK_SET) ? size : -1;
}

namespace {

// A regular file we may read, or OpenError(FILEOPEN). Checked up front so
// that "cannot open" and "not audio" never depend on a library's guess.
void requireReadableFile(const std::string &path) {
    if (path.empty() || !platform::isRegularFile(path))
        throw OpenError(BASS_ERROR_FILEOPEN, "no such file, or not a regular file");
    std::FILE *f = platform::openFileRead(path);
    if (!f) {
        const int error = platform::lastErrorCode();
        throw OpenError(BASS_ERROR_FILEOPEN, error ? platform::errorText(error) : "cannot be read");
    }
    std::fclose(f);
}

} // namespace

bool looksLikeModule(const std::string &path) {
    std::FILE *f = platform::openFileRead(path);
    if (!f)
        return false;
    std::vector<std::byte> head(openmpt::probe_file_header_get_recommended_size());
    const size_t got = std::fread(head.data(), 1, head.size(), f);
    const int64_t size = platform::seekFile(f, 0, SEEK_END) ? platform::tellFile(f) : -1;
    std::fclose(f);
    if (size < 0)
        return false;
    const int result =
        openmpt::probe_file_header(openmpt::probe_file_header_flags_default2, head.data(), got,
                                   static_cast<std::uint64_t>(size));
    return result == openmpt::probe_file_header_result_success;
}

std::unique_ptr<Decoder> openStream(const std::string &path) {
    requireReadableFile(path);
    bool isMpeg = false;
    std::unique_ptr<Decoder> decoder = openSndfile(path, isMpeg);
    if (decoder)
        return decoder;
    // libsndfile takes any file named .mp3 for MPEG when its content says
    // nothing else, and libmpg123 then finds "frames" in whatever it gets. A
    // module under that name must reach the module loader instead; so must
    // one that FFmpeg would read as something else.
    if (looksLikeModule(path))
        throw OpenError(BASS_ERROR_FILEFORM, "");
    if (isMpeg)
        return openMpg123(path);
    return openFfmpeg(path);
}

std::unique_ptr<Decoder> openModule(const std::string &path, int rate) {
    requireReadableFile(path);
    return openOpenmpt(path, rate);
}

} // namespace stepchart::engine
