// The peak index of a song read straight through from its first frame: for
// each block of frames, the peak of each side and where in the block it
// occurs. A level measurement answers from it without decoding whenever the
// index alone fixes the exact peak over the window.
#pragma once

#include <cstdint>
#include <vector>

namespace stepchart::engine {

// Raises each side's peak (absolute sample, 0..32768) by `count`
// interleaved frames: even-numbered channels count as left, odd ones as
// right, mono as left.
void raisePeaks(const int16_t *frames, int64_t count, int channels, int peak[2]);

class PeakIndex {
public:
    explicit PeakIndex(int channels) : channels_(channels) {}

    // Frames indexed so far, from frame 0.
    int64_t frames() const { return indexed_; }

    // Indexes the `count` frames that follow frames(). `expected` (the
    // song's length, or 0 when not yet known) sizes the first allocation.
    // Past a bound (16 MB) the index stops growing.
    void add(const int16_t *frames, int64_t count, int64_t expected);

    // The exact peak of each side over frames [from, to), or false when the
    // index does not cover them or cannot fix the peak without decoding.
    bool peaks(int64_t from, int64_t to, int peak[2]) const;

    // Forgets every frame (the index no longer holds for the song).
    void clear();

private:
    // Peak of each side over one block, and the first and last frame of the
    // block (from its start) where it occurs.
    struct Block {
        uint16_t peak[2] = {0, 0};
        uint8_t first[2] = {0, 0};
        uint8_t last[2] = {0, 0};
    };
    int sidePeak(int side, int64_t from, int64_t to) const;

    int channels_;
    std::vector<Block> blocks_;
    int64_t indexed_ = 0;
};

} // namespace stepchart::engine
