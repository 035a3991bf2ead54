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
// decodes forward from the first frame. Whatever fails there (the file has
// gone, no longer decodes, or is another song) makes the read throw
// SeekError.
//
// While the channel is read straight through from its first frame (the
// tempo pass decodes the whole song once), it keeps a peak index: for each
// block of frames, the peak of each side and where in the block it occurs.
// A level measurement then answers from the index without decoding whenever
// the index alone fixes the exact peak, and decodes its window otherwise.
//
// A song whose frames must be counted at open is decoded whole there: that
// decode also builds the peak index and feeds a tempo detector, so that the
// tempo pass over the whole song needs no second decode.
#pragma once

#include "audio/engine/decoder.h"
#include "audio/tempo/tempo_detector.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace stepchart::engine {

// How a channel's song is opened: called once at open (an OpenError there
// is the open's failure) and again whenever the channel must start afresh.
using Opener = std::function<std::unique_ptr<Decoder>()>;

// The frame at `seconds` in a song of `length` frames at `rate`: the last
// frame whose own seconds (frame / rate, as BASS_ChannelBytes2Seconds gives
// them) are not after it, at most the length. A frame's own seconds map
// back to that frame, and the length's seconds to the length.
int64_t frameAtSeconds(double seconds, int rate, int64_t length);

class Channel {
public:
    // Opens the song with `open`.
    explicit Channel(Opener open);

    int channels() const { return channels_; }
    int rate() const { return rate_; }
    int64_t bytesPerFrame() const { return int64_t{2} * channels_; }
    int64_t length() const { return length_; }
    int64_t position() const { return position_; }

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

    // The tempo detector the counting decode at open fed with frames
    // [first, last), when it covered exactly those (the whole song), or
    // null. Given once.
    std::unique_ptr<TempoDetector> takeOpeningTempo(int64_t first, int64_t last);

    // A cheaper decoder of the same audio (see Decoder::openPreview), or null.
    std::unique_ptr<Decoder> openPreview() const { return decoder_->openPreview(); }

    // Level measurements that had to decode their window (the rest were
    // answered by the peak index).
    int64_t decodedLevels() const { return decodedLevels_; }

private:
    // Peak of each side over one index block, and the first and last frame
    // of the block (from its start) where it occurs.
    struct IndexBlock {
        uint16_t peak[2] = {0, 0};
        uint8_t first[2] = {0, 0};
        uint8_t last[2] = {0, 0};
    };
    void indexFrames(const int16_t *frames, int64_t count);
    bool levelFromIndex(int64_t from, int64_t to, int peak[2]) const;
    int sideFromIndex(int side, int64_t from, int64_t to) const;

    int64_t findLength(const StatedLength &stated);
    bool claimHolds(const StatedLength &stated);
    int64_t countFrames();
    void reopen();
    void moveDecoder();
    void lostData(int64_t end);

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
    // The peak index, over frames [0, indexed_).
    std::vector<IndexBlock> index_;
    int64_t indexed_ = 0;
    int64_t decodedLevels_ = 0;
    // Frames the decode at open counted, -1 when none ran, and the tempo
    // detector it fed with them.
    int64_t counted_ = -1;
    std::unique_ptr<TempoDetector> openingTempo_;
};

} // namespace stepchart::engine
