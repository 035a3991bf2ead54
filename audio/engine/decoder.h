// The decoders behind the engine's channels. Each one turns a file into
// interleaved 16-bit frames read in order, and moves to an exact frame on
// request, choosing by itself between a real seek and decoding forward,
// whichever is cheaper for its format. A decoder never buffers the song:
// only fixed-size blocks.
//
// The channel above (channel.h) owns the length: a decoder only states what
// its container claims, and the channel checks that claim before trusting it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace stepchart::engine {

// Thrown by the openers; the C entry points turn it into the library's code.
class OpenError : public std::runtime_error {
public:
    OpenError(int code, const std::string &what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

// Thrown by a channel whose decoder cannot deliver a frame within the
// length measured at open: the decoder cannot seek there and the song
// cannot be opened again to decode from its first frame (it has gone, or is
// no longer the song measured), or its data ends before that length (the
// file was cut or broke since it was measured). The entry points turn it
// into BASS_ERROR_POSITION, so that a level never reads as silence where
// the song could not be read. Decoders never throw it, nor anything else,
// from a seek: they return false, and the channel recovers or throws.
class SeekError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a container says about its own length.
struct StatedLength {
    // Frames the header claims, or -1 when it does not say.
    int64_t frames = -1;
    // True when the claim can be taken without a check (modules, where the
    // channel cuts or pads the rendering to it).
    bool trusted = false;
    // Frames the decoder may yield past a correct claim that are not part
    // of the audio (the padding of a block-coded format's last block, less
    // than a block). A claim that falls short of the decoded end by at most
    // this many frames is taken; one that falls shorter is a wrong header.
    int64_t padding = 0;
};

class Decoder {
public:
    virtual ~Decoder() = default;

    int channels() const { return channels_; }
    int rate() const { return rate_; }
    // Frame the next read starts at.
    int64_t position() const { return position_; }

    virtual StatedLength statedLength() const = 0;

    // Reads up to `frames` frames into `out` (frames x channels samples) and
    // returns how many it read; fewer only at the end of the data.
    int64_t read(int16_t *out, int64_t frames);

    // Moves to `frame` so that the next read yields exactly what a straight
    // decode yields there. Returns false when the decoder cannot get there:
    // past the end of the data, or behind the position where the format
    // cannot go back by itself (the channel then opens the song again). The
    // position is then unknown (-1), and the next seek is a real one.
    bool seek(int64_t frame);

    // Moves to `frame` when only the number of frames that follow matters,
    // not their values (testing a claimed length). Decoders whose exact
    // seek is slow may take a cheaper one here.
    virtual bool seekToCount(int64_t frame) { return seek(frame); }
    // Decodes and drops `frames` frames in a fixed block; returns how many
    // there were.
    int64_t skipFrames(int64_t frames);

    // A second decoder of the same audio, at the same rate and with the
    // same timing to the frame, that costs far less to run than this one,
    // for a pass that only listens (the tempo); null when the format has
    // none. Its samples are not this decoder's: levels never come from it.
    virtual std::unique_ptr<Decoder> openPreview() const { return nullptr; }

    // What the decoder met since the last call and went on past (a damaged
    // stretch skipped or played as silence, a frame it could not convert),
    // one sentence each, saying where in the song.
    std::vector<std::string> takeNotes() { return std::exchange(notes_, {}); }

protected:
    // Notes a stretch of frames [from, to) that stands for damaged audio.
    void noteDamage(int64_t from, int64_t to, const char *what);
    void note(std::string text) {
        if (notes_.size() < kMaxNotes)
            notes_.push_back(std::move(text));
    }
    virtual int64_t readFrames(int16_t *out, int64_t frames) = 0;
    // Moves to `frame` by the format's own means (`frame` != position(), or
    // the position is unknown); false when they cannot get there. Never
    // throws: a file that has gone is the channel's to find.
    virtual bool seekFrames(int64_t frame) = 0;
    // True when reaching `target` (> position()) by decoding forward costs
    // less than a seek.
    virtual bool forwardIsCheaper(int64_t target) const = 0;
    int channels_ = 0;
    int rate_ = 0;
    int64_t position_ = 0;

private:
    // A file damaged all through says so a bounded number of times.
    static constexpr size_t kMaxNotes = 64;
    std::vector<std::string> notes_;
};

// A time in the song as a user reads it: "1:02.345".
std::string songTime(int64_t frame, int rate);

// Openers. Each throws OpenError with BASS_ERROR_FILEOPEN (cannot read the
// file) or BASS_ERROR_FILEFORM (not a format it decodes); its words say why
// (the program shows them beside the code), without the file's name.
//
// libsndfile for everything it recognises, except MPEG audio, which goes to
// libmpg123 (libsndfile's MPEG support stops short on some files); what
// libsndfile refuses and is no tracker module goes to FFmpeg's closed list
// of containers and codecs. A module is refused with empty words: it is the
// module loader's to take or explain.
std::unique_ptr<Decoder> openStream(const std::string &path);
// Tracker modules through libopenmpt, rendered in stereo at `rate`.
std::unique_ptr<Decoder> openModule(const std::string &path, int rate);

// The openers behind those two, for a file already known to be readable.
// openSndfile returns null, setting isMpeg, for MPEG audio it leaves to
// openMpg123, and null without it for what it does not recognise.
std::unique_ptr<Decoder> openSndfile(const std::string &path, bool &isMpeg);
std::unique_ptr<Decoder> openMpg123(const std::string &path);
std::unique_ptr<Decoder> openOpenmpt(const std::string &path, int rate);
std::unique_ptr<Decoder> openFfmpeg(const std::string &path);
// True when the first bytes of the file carry a tracker module's signature.
bool looksLikeModule(const std::string &path);

// Frames in a working block of 16,384 samples, at least one: a file with
// many channels or a high rate cannot make one call allocate much.
constexpr int64_t framesPerBlock(int channels) {
    constexpr int64_t kBlockSamples = 16384;
    return channels > 0 ? std::max<int64_t>(1, kBlockSamples / channels) : 1;
}

// Converts full-scale float samples (+-1.0) to 16 bits, rounding to the
// nearest code and clipping.
void floatToShort(const float *in, int16_t *out, int64_t count);

// The float block of a decoder whose library gives float samples: filled by
// the library, then converted to 16 bits. One block, reused: its size is
// the largest a call asked for.
class FloatScratch {
public:
    // Room for `samples` floats, good until the next call.
    float *take(size_t samples) {
        if (floats_.size() < samples)
            floats_.resize(samples);
        return floats_.data();
    }
    // The first `samples` floats of the block, as 16 bits.
    void toShort(int16_t *out, size_t samples) const {
        floatToShort(floats_.data(), out, static_cast<int64_t>(samples));
    }

private:
    std::vector<float> floats_;
};

// What a header may claim for the song to be opened: beyond these no file
// is sane, and the buffers sized from them stay small. The rates are those
// of audio in use, 1 kHz to 384 kHz (DXD's 352.8 kHz); the channels, more
// than any layout names.
constexpr int kMinRate = 1000;
constexpr int kMaxRate = 384000;
constexpr int kMaxChannels = 1024;
constexpr bool plausibleFormat(int channels, int rate) {
    return channels >= 1 && channels <= kMaxChannels && rate >= kMinRate && rate <= kMaxRate;
}

// A library's read and seek callbacks over one of our buffered streams
// (libmpg123's reader, FFmpeg's I/O context), with 64-bit offsets.
// Bytes read into `buffer`: 0 at the end of the file, -1 when the read
// failed before any byte.
int64_t readFileCallback(std::FILE *file, void *buffer, size_t bytes);
// The offset after moving as fseek does (SEEK_SET, SEEK_CUR, SEEK_END),
// or -1.
int64_t seekFileCallback(std::FILE *file, int64_t offset, int whence);
// The file's size, the offset left where it was, or -1.
int64_t fileSizeCallback(std::FILE *file);

} // namespace stepchart::engine
