#include "audio/engine/peak_index.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace stepchart::engine {
namespace {

// Frames per peak index block.
// Smaller blocks answer more levels from the index and cost more memory:
// 8 bytes a block, about 10 MB for an hour at 44.1 kHz. A block's frame
// offsets fit in a byte.
constexpr int64_t kIndexBlockFrames = 128;
static_assert(kIndexBlockFrames <= 256);
// The index stops growing here (16 MB); levels past it decode.
constexpr int64_t kMaxIndexBlocks = int64_t{1} << 21;

int magnitude(int16_t sample) {
    const int value = sample;
    return value < 0 ? -value : value;
}

// Eight samples at a time, in one vector register (a GCC and Clang
// extension): the peak index reads every sample of the song.
typedef int16_t SampleLanes __attribute__((vector_size(16)));
constexpr int kLanes = 8;

// Two bits per lane, bits 2l and 2l + 1 set when lane l is not zero (lanes
// here are all ones or all zeros): one instruction with SSE2.
uint32_t laneBits(SampleLanes lanes) {
#if defined(__SSE2__)
    __m128i bytes;
    std::memcpy(&bytes, &lanes, sizeof bytes);
    return static_cast<uint32_t>(_mm_movemask_epi8(bytes));
#else
    uint32_t bits = 0;
    for (int l = 0; l < kLanes; ++l)
        bits |= (lanes[l] != 0 ? 3u : 0u) << (2 * l);
    return bits;
#endif
}

} // namespace

// Mono and stereo keep running maxima and minima per lane, a lane always
// holding the same channel.
void raisePeaks(const int16_t *frames, int64_t count, int channels, int peak[2]) {
    const int64_t samples = count * channels;
    int64_t i = 0;
    if ((channels == 1 || channels == 2) && samples >= kLanes) {
        SampleLanes high = {}, low = {};
        for (; i + kLanes <= samples; i += kLanes) {
            SampleLanes v;
            std::memcpy(&v, frames + i, sizeof v);
            high = v > high ? v : high;
            low = v < low ? v : low;
        }
        const int oddLane = channels == 1 ? 0 : 1;
        for (int l = 0; l < kLanes; ++l) {
            int &side = peak[l & oddLane];
            side = std::max({side, int{high[l]}, -int{low[l]}});
        }
    }
    // What is left is whole frames.
    for (; i < samples; i += channels)
        for (int c = 0; c < channels; ++c)
            peak[c & 1] = std::max(peak[c & 1], magnitude(frames[i + c]));
}

namespace {

// Peak magnitude of one side's channels in one frame.
int sideMagnitude(const int16_t *frame, int channels, int side) {
    if (channels == 1) // mono is measured as left, as raisePeaks does
        return side == 0 ? magnitude(frame[0]) : 0;
    int peak = 0;
    for (int c = side; c < channels; c += 2)
        peak = std::max(peak, magnitude(frame[c]));
    return peak;
}

// The first and last of `count` frames where one side reaches `peak`, its
// peak over them (first and last are left alone if it never does). Mono and
// stereo compare eight samples at a time, from each end.
void findPeak(const int16_t *frames, int64_t count, int channels, int side, int peak,
              int64_t &first, int64_t &last) {
    const int64_t samples = count * channels;
    if ((channels == 1 || channels == 2) && samples % kLanes == 0 &&
        !(channels == 1 && side == 1)) {
        // The samples whose magnitude is the peak: +peak (none for 32768)
        // and -peak.
        const auto negative = static_cast<int16_t>(-peak);
        const auto positive = peak > 32767 ? negative : static_cast<int16_t>(peak);
        SampleLanes mine;
        for (int l = 0; l < kLanes; ++l)
            mine[l] = static_cast<int16_t>(channels == 1 || (l & 1) == side ? -1 : 0);
        const auto hits = [&](int64_t i) {
            SampleLanes v;
            std::memcpy(&v, frames + i, sizeof v);
            return SampleLanes((v == positive) | (v == negative)) & mine;
        };
        for (int64_t i = 0; i < samples; i += kLanes)
            if (const uint32_t bits = laneBits(hits(i))) {
                first = (i + std::countr_zero(bits) / 2) / channels;
                break;
            }
        for (int64_t i = samples - kLanes; i >= 0; i -= kLanes)
            if (const uint32_t bits = laneBits(hits(i))) {
                last = (i + (31 - std::countl_zero(bits)) / 2) / channels;
                break;
            }
        return;
    }
    const auto at = [&](int64_t f) { return sideMagnitude(frames + f * channels, channels, side); };
    int64_t f = 0;
    while (f < count && at(f) != peak)
        ++f;
    if (f == count)
        return;
    first = f;
    f = count - 1;
    while (at(f) != peak)
        --f;
    last = f;
}

} // namespace

void PeakIndex::add(const int16_t *frames, int64_t count, int64_t expected) {
    if (blocks_.empty())
        blocks_.reserve(static_cast<size_t>(
            std::min(kMaxIndexBlocks, (expected + kIndexBlockFrames - 1) / kIndexBlockFrames)));
    while (count > 0) {
        const int64_t offset = indexed_ % kIndexBlockFrames;
        if (offset == 0) {
            if (static_cast<int64_t>(blocks_.size()) >= kMaxIndexBlocks)
                return;
            blocks_.emplace_back();
        }
        Block &block = blocks_.back();
        const int64_t take = std::min(count, kIndexBlockFrames - offset);
        int peak[2] = {0, 0};
        raisePeaks(frames, take, channels_, peak);
        for (int side = 0; side < 2; ++side) {
            if (peak[side] < block.peak[side])
                continue;
            int64_t first = 0, last = take - 1;
            findPeak(frames, take, channels_, side, peak[side], first, last);
            block.last[side] = static_cast<uint8_t>(offset + last);
            if (peak[side] > block.peak[side] || offset == 0) {
                block.first[side] = static_cast<uint8_t>(offset + first);
                block.peak[side] = static_cast<uint16_t>(peak[side]);
            }
        }
        frames += take * channels_;
        count -= take;
        indexed_ += take;
    }
}

// The exact peak of one side over [from, to) (within the index), or -1 when
// the index cannot tell it. Blocks wholly inside give their peak; a block cut
// by an edge gives its peak when its first or last occurrence lies inside
// the cut, and otherwise only a bound, which is good enough when it does not
// exceed the rest.
int PeakIndex::sidePeak(int side, int64_t from, int64_t to) const {
    const int64_t firstBlock = from / kIndexBlockFrames;
    const int64_t lastBlock = (to - 1) / kIndexBlockFrames;
    int known = 0;
    int bound = 0;
    for (int64_t k = firstBlock; k <= lastBlock; ++k) {
        const int64_t start = k * kIndexBlockFrames;
        const int64_t low = std::max(from, start) - start;
        const int64_t high = std::min(to, start + kIndexBlockFrames) - start;
        const int64_t covered = std::min(kIndexBlockFrames, indexed_ - start);
        const Block &block = blocks_[static_cast<size_t>(k)];
        const int peak = block.peak[side];
        const auto inside = [&](int64_t at) { return at >= low && at < high; };
        if ((low == 0 && high >= covered) || inside(block.first[side]) || inside(block.last[side]))
            known = std::max(known, peak);
        else
            bound = std::max(bound, peak);
    }
    return bound <= known ? known : -1;
}

bool PeakIndex::peaks(int64_t from, int64_t to, int peak[2]) const {
    if (to > indexed_ || from >= to)
        return false;
    for (int side = 0; side < 2; ++side) {
        peak[side] = sidePeak(side, from, to);
        if (peak[side] < 0)
            return false;
    }
    return true;
}

void PeakIndex::clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    indexed_ = 0;
}

} // namespace stepchart::engine
