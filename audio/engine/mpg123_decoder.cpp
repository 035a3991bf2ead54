// libmpg123 for MPEG audio (Layer I, II, III). It only ever sees files that
// libsndfile recognised as MPEG: on anything else it "finds" frames in noise.
// Gapless decoding drops the encoder delay and padding that a LAME/Info/Xing
// tag states; a scan of the frame headers gives the exact length of untagged
// and VBR files and a seek index. A seek goes through that index to a few
// frames before the target and decodes from there, so that the frames after
// it equal those of a straight decode bit for bit. Only a target within the
// first few frames, and any move back in an MPEG-2 or 2.5 Layer III file or
// under a synthesis not measured bit-exact after a seek (see open()), open
// the file again and decode from its start.
#include "audio/engine/decoder.h"

#include "audio/bass.h"
#include "platform/platform.h"

#include <mpg123.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <vector>

namespace stepchart::engine {
namespace {

// Layer III frames reach back into earlier frames for their data (the bit
// reservoir: up to 511 bytes in MPEG-1, 255 in MPEG-2 and 2.5), and a frame's
// output overlaps the previous one's. A seek therefore restarts decoding a
// few frames early. How many follows from the smallest frame the file
// holds: the first frame of a tagged CBR file tells; a tagged VBR file may
// drop to the lowest bitrate (framesize 0 here; measured on music, a pass
// over the headers finds such frames anyway); an untagged file, which may be
// VBR without saying so, is measured by a pass over its frame headers.
int warmUpFrames(const mpg123_frameinfo &info) {
    if (info.layer != 3)
        return 2; // the synthesis filter's history: two frames cover it
    const bool mpeg1 = info.version == MPG123_1_0;
    const int backstep = mpeg1 ? 511 : 255;
    const bool mono = info.mode == MPG123_M_MONO;
    const int sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const int crc = (info.flags & MPG123_CRC) ? 2 : 0;
    int frameBytes = info.framesize;
    if (frameBytes <= 0) {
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

// libmpg123 reads a file with one system call per frame header and one per
// frame body. Through a buffered stream the header scan, the decoding and
// the seeks make a few hundred times fewer calls.
mpg123_ssize_t readBuffered(void *stream, void *buffer, size_t bytes) {
    return static_cast<mpg123_ssize_t>(
        readFileCallback(static_cast<std::FILE *>(stream), buffer, bytes));
}

// libmpg123's offsets, lengths in samples and seek index are off_t: 64 bits
// are needed for files over 2 GiB and songs of more than 2^31 samples (12
// hours at 48 kHz). The Windows build gets them with _FILE_OFFSET_BITS=64,
// as 32-bit Linux would.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

off_t seekBuffered(void *stream, off_t offset, int whence) {
    return static_cast<off_t>(seekFileCallback(static_cast<std::FILE *>(stream), offset, whence));
}

class Mpg123Decoder final : public Decoder {
public:
    explicit Mpg123Decoder(mpg123_handle *handle) : handle_(handle) {}
    ~Mpg123Decoder() override {
        mpg123_close(handle_);
        mpg123_delete(handle_);
        closeFile();
    }

    void open(const std::string &path) {
        path_ = path;
        // Every rate in 16-bit output, mono or stereo, until the stream says
        // which; then only that one, so that the format never changes.
        mpg123_format_none(handle_);
        const long *rates = nullptr;
        size_t rateCount = 0;
        mpg123_rates(&rates, &rateCount);
        for (size_t i = 0; i < rateCount; ++i)
            mpg123_format(handle_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
        if (!openFile())
            throw OpenError(BASS_ERROR_FILEFORM, "no MPEG audio frame");
        long rate = 0;
        int channels = 0;
        int encoding = 0;
        mpg123_frameinfo info{};
        if (mpg123_getformat(handle_, &rate, &channels, &encoding) != MPG123_OK || rate <= 0 ||
            channels < 1 || channels > 2 || mpg123_info(handle_, &info) != MPG123_OK)
            throw OpenError(BASS_ERROR_FILEFORM, "no MPEG audio frame");
        mpg123_format_none(handle_);
        mpg123_format(handle_, rate, channels, MPG123_ENC_SIGNED_16);
        rate_ = static_cast<int>(rate);
        channels_ = channels;
        // Gapless output starts this many samples into the first frame.
        long delay = -1;
        if (mpg123_getstate(handle_, MPG123_ENC_DELAY, &delay, nullptr) == MPG123_OK && delay >= 0)
            skipped_ = delay + 529;
        // Without a LAME/Info tag the first frame tells nothing about the
        // others: read the headers once for the smallest frame.
        if (delay < 0 && info.layer == 3)
            info.framesize = smallestFrame();
        else if (info.vbr != MPG123_CBR)
            info.framesize = 0;
        warmUp_ = warmUpFrames(info);
        // Reads the frame headers only (no decoding): exact frame count and a
        // full seek index, also for VBR files without a Xing table.
        if (mpg123_scan(handle_) == MPG123_OK) {
            const off_t length = mpg123_length(handle_);
            stated_.frames = length >= 0 ? static_cast<int64_t>(length) : -1;
        }
        off_t *offsets = nullptr;
        off_t step = 0;
        size_t fill = 0;
        if (mpg123_index(handle_, &offsets, &step, &fill) == MPG123_OK && offsets && fill > 0) {
            index_.assign(offsets, offsets + fill);
            indexStep_ = step;
        }
        samplesPerFrame_ = std::max(mpg123_spf(handle_), 1);
        // The synthesis filter keeps its history in a ring of 16 slots; its
        // SIMD sums round differently depending on where the ring stands, and
        // only opening the file sets it back. MPEG-1 frames move it by a
        // multiple of 4 and come out bit-identical after a seek (measured at
        // every position the tests try). MPEG-2 and
        // 2.5 Layer III frames (576 samples) move it by 2, and no restart
        // rule made every sample equal a straight decode's (1 LSB off in a
        // few samples): those files are only ever decoded forward from the
        // start. The same holds for every file under a synthesis other than
        // x86's AVX one, the one measured: ARM's NEON64 sums also land 1 LSB
        // off after a seek in MPEG-1 Layer II and III files.
        const char *synthesis = mpg123_current_decoder(handle_);
        const bool measured = synthesis != nullptr && std::string_view(synthesis) == "AVX";
        seekable_ = measured && !(info.layer == 3 && info.version != MPG123_1_0);
        if (!reopen())
            throw OpenError(BASS_ERROR_FILEOPEN, "cannot be read");
    }

    StatedLength statedLength() const override { return stated_; }

    // Sample-exact in position, if not bit-exact in value: for the files
    // only decoded forward, the next exact seek opens the file again anyway.
    bool seekToCount(int64_t frame) override {
        if (frame == position_)
            return true;
        const bool seekable = seekable_;
        seekable_ = true;
        const bool landed = seekFrames(frame);
        seekable_ = seekable;
        if (!landed)
            position_ = -1; // as Decoder::seek leaves a failed move
        return landed;
    }

protected:
    int64_t readFrames(int16_t *out, int64_t frames) override {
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

    // Decoding restarts warmUp_ frames before the target's frame and goes
    // forward from there; back to the start, and for files decoded only
    // forward, on the file opened afresh.
    bool seekFrames(int64_t frame) override {
        const int64_t restart = seekable_ ? restartFrame(frame) : 0;
        if (!seekable_ || restart == 0) {
            if (!reopen())
                return false;
        } else {
            // To the first sample of the frame after `restart`: libmpg123
            // decodes one frame (its pre-frame) before the one asked.
            const off_t first = static_cast<off_t>((restart + 1) * samplesPerFrame_ - skipped_);
            const off_t at = mpg123_seek(handle_, std::min<off_t>(first, frame), SEEK_SET);
            if (at < 0 || at > frame)
                return false;
            position_ = at;
        }
        const int64_t ahead = frame - position_;
        return skipFrames(ahead) == ahead;
    }

    bool forwardIsCheaper(int64_t target) const override {
        if (!seekable_)
            return true;
        const int64_t restart = restartFrame(target);
        return position_ >= (restart + 1) * samplesPerFrame_ - skipped_;
    }

private:
    // Opens the file again: the only way to set the synthesis ring back, so
    // that a decode from the start is the same on every pass. The seek index
    // of the first scan is handed over, so no scan is repeated.
    bool reopen() {
        mpg123_close(handle_);
        position_ = 0;
        if (!openFile())
            return false;
        if (!index_.empty())
            mpg123_set_index(handle_, index_.data(), indexStep_, index_.size());
        return true;
    }

    // The stream stays ours: libmpg123 is given no cleanup for it.
    bool openFile() {
        closeFile();
        file_ = platform::openFileRead(path_);
        if (!file_)
            return false;
        // Opened again, it must be the file first opened: another one
        // renamed over it is another song.
        platform::FileIdentity identity;
        if (platform::fileIdentity(file_, identity)) {
            if (!identified_) {
                identity_ = identity;
                identified_ = true;
            } else if (identity != identity_) {
                closeFile();
                return false;
            }
        }
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
        return mpg123_open_handle(handle_, file_) == MPG123_OK;
    }

    void closeFile() {
        if (file_)
            std::fclose(file_);
        file_ = nullptr;
    }

    // Bytes of the smallest Layer III frame, from a pass over the headers.
    int smallestFrame() {
        int smallest = 0;
        for (;;) {
            const int result = mpg123_framebyframe_next(handle_);
            if (result != MPG123_OK && result != MPG123_NEW_FORMAT)
                break;
            mpg123_frameinfo info{};
            if (mpg123_info(handle_, &info) == MPG123_OK && info.framesize > 0)
                smallest = smallest ? std::min(smallest, info.framesize) : info.framesize;
        }
        return smallest;
    }

    int64_t restartFrame(int64_t target) const {
        const int64_t frame = (target + skipped_) / samplesPerFrame_ - warmUp_;
        return std::max<int64_t>(frame, 0);
    }

    mpg123_handle *handle_;
    std::FILE *file_ = nullptr;
    std::string path_;
    platform::FileIdentity identity_;
    bool identified_ = false;
    std::vector<off_t> index_;
    off_t indexStep_ = 0;
    StatedLength stated_;
    int64_t samplesPerFrame_ = 1152;
    int64_t skipped_ = 0;
    int warmUp_ = 10;
    bool seekable_ = true;
};

} // namespace

std::unique_ptr<Decoder> openMpg123(const std::string &path) {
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
    mpg123_replace_reader_handle(handle, readBuffered, seekBuffered, nullptr);
    // The file may be opened again (see reopen()): an ID3v2 tag (cover art
    // may make it megabytes) is skipped, not parsed, each time.
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_SKIP_ID3V2, 0.0);
    mpg123_param(handle, MPG123_PREFRAMES, 1, 0.0);
    // A seek reads frame headers forward from the nearest index entry. The
    // default 1000 entries space them 138 frames apart in a one-hour file;
    // 32768 entries (256 KB at most) keep them 8 apart there.
    mpg123_param(handle, MPG123_INDEX_SIZE, 32768, 0.0);
    decoder->open(path);
    return decoder;
}

} // namespace stepchart::engine
