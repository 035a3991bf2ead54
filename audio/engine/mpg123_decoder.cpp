// libmpg123 for MPEG audio (Layer I, II, III). It only ever sees files that
// libsndfile recognised as MPEG: on anything else it "finds" frames in noise.
// Gapless decoding drops the encoder delay and padding that a LAME/Info/Xing
// tag states; a scan of the frame headers gives the exact length of untagged
// and VBR files; pre-frames fill the bit reservoir so that the frames after
// a seek equal those of a straight decode.
#include "audio/engine/decoder.h"

#include "audio/bass.h"

#include <mpg123.h>

#include <algorithm>
#include <mutex>

namespace stepchart::engine {
namespace {

// Layer III frames reach back into earlier frames for their data (the bit
// reservoir: up to 511 bytes in MPEG-1, 255 in MPEG-2 and 2.5), and a frame's
// output overlaps the previous one's. A seek therefore restarts decoding a
// few frames early. How many follows from the smallest frame the file may
// hold: a CBR file says, a VBR file may drop to the lowest bitrate.
int warmUpFrames(const mpg123_frameinfo &info)
{
    if (info.layer != 3)
        return 2; // the synthesis filter's history: two frames cover it
    const bool mpeg1 = info.version == MPG123_1_0;
    const int backstep = mpeg1 ? 511 : 255;
    const bool mono = info.mode == MPG123_M_MONO;
    const int sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const int crc = (info.flags & MPG123_CRC) ? 2 : 0;
    int frameBytes = info.framesize;
    if (info.vbr != MPG123_CBR) {
        const int lowestKbps = mpeg1 ? 32 : 8;
        const int bytesPerKbps = mpeg1 ? 144000 : 72000;
        frameBytes = bytesPerKbps * lowestKbps / static_cast<int>(info.rate) - 4;
    }
    const int mainData = std::max(8, frameBytes - sideInfo - crc);
    const int reservoirFrames = (backstep + mainData - 1) / mainData;
    // The previous frame and its reservoir, one more for its own overlap,
    // and one of margin for the estimate of the target's frame.
    return reservoirFrames + 3;
}

int greatestCommonDivisor(int a, int b)
{
    while (b) {
        const int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

class Mpg123Decoder final : public Decoder {
public:
    explicit Mpg123Decoder(mpg123_handle *handle) : handle_(handle) {}
    ~Mpg123Decoder() override
    {
        mpg123_close(handle_);
        mpg123_delete(handle_);
    }

    void open(const std::string &path)
    {
        // Every rate in 16-bit output, mono or stereo, until the stream says
        // which; then only that one, so that the format never changes.
        mpg123_format_none(handle_);
        const long *rates = nullptr;
        size_t rateCount = 0;
        mpg123_rates(&rates, &rateCount);
        for (size_t i = 0; i < rateCount; ++i)
            mpg123_format(handle_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
        if (mpg123_open(handle_, path.c_str()) != MPG123_OK)
            throw OpenError(BASS_ERROR_FILEFORM, "libmpg123 cannot open " + path);
        long rate = 0;
        int channels = 0;
        int encoding = 0;
        mpg123_frameinfo info{};
        if (mpg123_getformat(handle_, &rate, &channels, &encoding) != MPG123_OK || rate <= 0 ||
            channels < 1 || channels > 2 || mpg123_info(handle_, &info) != MPG123_OK)
            throw OpenError(BASS_ERROR_FILEFORM, "no MPEG audio frame in " + path);
        mpg123_format_none(handle_);
        mpg123_format(handle_, rate, channels, MPG123_ENC_SIGNED_16);
        rate_ = static_cast<int>(rate);
        channels_ = channels;
        // Reads the frame headers only (no decoding): exact frame count and a
        // full seek index, also for VBR files without a Xing table.
        if (mpg123_scan(handle_) == MPG123_OK) {
            const off_t length = mpg123_length(handle_);
            stated_.frames = length >= 0 ? static_cast<int64_t>(length) : -1;
        }
        samplesPerFrame_ = std::max(mpg123_spf(handle_), 1);
        warmUp_ = warmUpFrames(info);
        // The synthesis filter keeps its history in a ring of 16 slots and
        // moves one slot per 32 samples; its sums come out bit-identical
        // only when decoding restarts on a frame whose slot matches the one
        // a straight decode has there, i.e. on multiples of this many frames.
        const int slotsPerFrame = samplesPerFrame_ / 32;
        frameAlign_ = slotsPerFrame > 0 ? 16 / greatestCommonDivisor(16, slotsPerFrame) : 1;
        // Gapless output starts this many samples into the first frame.
        long delay = -1;
        if (mpg123_getstate(handle_, MPG123_ENC_DELAY, &delay, nullptr) == MPG123_OK && delay >= 0)
            skipped_ = delay + 529;
        if (mpg123_seek(handle_, 0, SEEK_SET) != 0)
            throw OpenError(BASS_ERROR_FILEFORM, "cannot rewind " + path);
    }

    StatedLength statedLength() const override { return stated_; }

protected:
    int64_t readFrames(int16_t *out, int64_t frames) override
    {
        const size_t frameBytes = static_cast<size_t>(channels_) * 2;
        unsigned char *bytes = reinterpret_cast<unsigned char *>(out);
        const size_t wanted = static_cast<size_t>(frames) * frameBytes;
        size_t total = 0;
        int idle = 0;
        while (total < wanted) {
            size_t done = 0;
            const int result = mpg123_read(handle_, bytes + total, wanted - total, &done);
            total += done;
            if (result == MPG123_OK || result == MPG123_NEW_FORMAT) {
                // Guard against a decoder that keeps answering with nothing.
                idle = done ? 0 : idle + 1;
                if (idle > 64)
                    break;
                continue;
            }
            break; // MPG123_DONE, or an error we treat as the end of data
        }
        return static_cast<int64_t>(total / frameBytes);
    }

    // Decoding restarts on an aligned frame at least warmUp_ frames before
    // the target's, and goes forward from there to the target.
    bool seekFrames(int64_t frame) override
    {
        const int64_t restart = restartFrame(frame);
        if (restart > 0) {
            // libmpg123 decodes one frame (its pre-frame) before the one asked.
            if (mpg123_seek_frame(handle_, static_cast<off_t>(restart + 1), SEEK_SET) >= 0) {
                const off_t at = mpg123_tell(handle_);
                if (at >= 0 && at <= frame) {
                    position_ = at;
                    return skipFrames(frame - at) == frame - at;
                }
            }
        }
        if (mpg123_seek(handle_, 0, SEEK_SET) != 0)
            return false;
        position_ = 0;
        return skipFrames(frame) == frame;
    }

    bool forwardIsCheaper(int64_t target) const override
    {
        const int64_t restart = restartFrame(target);
        return position_ >= (restart + 1) * samplesPerFrame_ - skipped_;
    }

private:
    int64_t restartFrame(int64_t target) const
    {
        const int64_t frame = (target + skipped_) / samplesPerFrame_ - warmUp_;
        return frame <= 0 ? 0 : frame / frameAlign_ * frameAlign_;
    }

    mpg123_handle *handle_;
    StatedLength stated_;
    int64_t samplesPerFrame_ = 1152;
    int64_t skipped_ = 0;
    int warmUp_ = 10;
    int frameAlign_ = 8;
};

} // namespace

std::unique_ptr<Decoder> openMpg123(const std::string &path)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { mpg123_init(); });
    int error = MPG123_OK;
    mpg123_handle *handle = mpg123_new(nullptr, &error);
    if (!handle)
        throw OpenError(BASS_ERROR_UNKNOWN, "libmpg123 has no decoder");
    std::unique_ptr<Mpg123Decoder> decoder;
    try {
        decoder = std::make_unique<Mpg123Decoder>(handle);
    } catch (...) {
        mpg123_delete(handle);
        throw;
    }
    // Quiet: the program's own output must carry only its own messages.
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0.0);
    mpg123_param(handle, MPG123_PREFRAMES, 1, 0.0);
    decoder->open(path);
    return decoder;
}

} // namespace stepchart::engine
