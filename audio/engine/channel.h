// One open song: a decoder, its checked length and the current position.
// The length is what a full decode yields: a container's claim is taken only
// after decoding its last frames showed it true, and otherwise the frames are
// counted by decoding once. Reads stop at that length, and every frame
// within it is the decoder's: a decoder that delivers fewer frames than the
// length measured at open (the file shrank or broke since) makes the read
// throw SeekError rather than read as silence. Only a length taken on trust
// (a module's, which no decode measured) is padded with silence where the
// rendering ends before it.
//
// A position the decoder's own seek cannot reach is reached the one way
// every format shares: the channel opens the song again as it was opened,
// checks that the rate and channels are still those it measured, and
// decodes forward from the first frame, checking that every block it
// decodes again is the one an earlier straight read saw there (a digest of
// each block). Whatever fails there (the file has gone, no longer decodes,
// or is another song) makes the read throw SeekError, saying why.
//
// While the channel is read straight through from its first frame (the
// tempo pass decodes the whole song once), it keeps a peak index
// (peak_index.h), and a level measurement answers from it without decoding
// whenever it can.
//
// A song whose frames must be counted at open is decoded whole there: that
// decode also builds the peak index, and hands its frames to a sink the
// opener gives (the tempo detector), so that the tempo pass over the whole
// song needs no second decode.
#pragma once

#include "audio/engine/decoder.h"
#include "audio/engine/peak_index.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace stepchart::engine {

// How a channel's song is opened: called once at open (an OpenError there
// is the open's failure) and again whenever the channel must start afresh.
using Opener = std::function<std::unique_ptr<Decoder>()>;

// Takes the frames of the counting decode at open, in order from frame 0,
// in blocks of at most framesPerBlock(channels) frames.
class FrameSink {
public:
    virtual ~FrameSink() = default;
    virtual void addFrames(std::span<const int16_t> samples, int channels, int rate) = 0;
};

// The frame at `seconds` in a song of `length` frames at `rate`: the last
// frame whose own seconds (frame / rate, as BASS_ChannelBytes2Seconds gives
// them) are not after it, at most the length. A frame's own seconds map
// back to that frame, and the length's seconds to the length.
int64_t frameAtSeconds(double seconds, int rate, int64_t length);

class Channel {
public:
    // Opens the song with `open`; when its frames are counted, `counting`
    // (if given) hears them as they are.
    explicit Channel(Opener open, FrameSink *counting = nullptr);

    int channels() const { return channels_; }
    int rate() const { return rate_; }
    int64_t bytesPerFrame() const { return int64_t{2} * channels_; }
    int64_t length() const { return length_; }
    int64_t position() const { return position_; }

    // Frames the decode at open counted and gave the sink, or -1 when none
    // ran. Only when this equals length() did the sink hear the whole song.
    int64_t countedFrames() const { return counted_; }

    // Any frame from 0 to length(); the decoder follows on the next read.
    void setPosition(int64_t frame);

    // Reads up to `frames` interleaved frames from the position and advances
    // it; returns the frames read (0 at the end). Throws SeekError when the
    // position cannot be reached (see above), or the decoder delivers fewer
    // frames than the length it was measured at.
    int64_t read(int16_t *out, int64_t frames);

    // Frames one level measurement covers: 20 ms, rate / 50 rounded down.
    int levelWindow() const { return std::max(1, rate_ / 50); }

    // Peak absolute sample of each side over the level window from the
    // position (fewer frames at the end), on a 16-bit scale (0..32768):
    // left in the low 16 bits, right in the high 16 bits. Even-numbered
    // channels count as left, odd ones as right; mono feeds both sides.
    // Advances the position past the frames measured. The position must be
    // before the end. Throws SeekError as read() does.
    uint32_t level();

    // A cheaper decoder of the same audio (see Decoder::openPreview), or null.
    std::unique_ptr<Decoder> openPreview() const { return decoder_->openPreview(); }

    // The decoders' notes (Decoder::takeNotes) not handed out before, each
    // one once however many passes met it.
    std::vector<std::string> takeNotes();

private:
    int64_t findLength(const StatedLength &stated, FrameSink *counting);
    bool claimHolds(const StatedLength &stated);
    int64_t countFrames(FrameSink *counting);
    void reopen();
    void moveDecoder();
    void lostData(int64_t end);
    int64_t skipAgreeing(int64_t frames);
    void addDigest(const int16_t *frames, int64_t count);
    void gatherNotes();

    Opener open_;
    std::unique_ptr<Decoder> decoder_;
    int channels_;
    int rate_;
    int64_t length_ = 0;
    int64_t position_ = 0;
    // True when length_ was taken on trust, not measured: the rendering is
    // then padded with silence to it.
    bool padded_ = false;
    // Where a padded channel's decoder ran out of data, if it did before
    // length_.
    int64_t decoderEnd_ = 0;
    std::vector<int16_t> levelBuffer_;
    PeakIndex index_;
    int64_t counted_ = -1;
    // A digest of each block of kDigestFrames frames of the straight read
    // from frame 0 (as far as it went), and of the block it is in.
    std::vector<uint64_t> digests_;
    uint64_t digest_ = 0;
    int64_t digested_ = 0;
    std::vector<std::string> notes_;
    size_t notesHanded_ = 0;
};

} // namespace stepchart::engine
