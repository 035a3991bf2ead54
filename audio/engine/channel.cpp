#include "audio/engine/channel.h"

#include "audio/bass.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace stepchart::engine {
namespace {

// No length beyond this is believed or counted (about 290 days at 44.1 kHz):
// byte counts stay far from overflow whatever a header claims.
constexpr int64_t kMaxFrames = int64_t{1} << 40;
// Frames decoded at the claimed end to test the claim.
constexpr int64_t kCheckFrames = 4096;
// Frames per peak index block.
// Smaller blocks answer more levels from the index and cost more memory:
// 8 bytes a block, about 10 MB for an hour at 44.1 kHz. A block's frame
// offsets fit in a byte.
constexpr int64_t kIndexBlockFrames = 128;
static_assert(kIndexBlockFrames <= 256);
// The index stops growing here (16 MB); levels past it decode.
constexpr int64_t kMaxIndexBlocks = int64_t{1} << 21;

int magnitude(int16_t sample)
{
    const int value = sample;
    return value < 0 ? -value : value;
}

// Eight samples at a time, in one vector register (a GCC and Clang
// extension): the peak index reads every sample of the song.
typedef int16_t SampleLanes __attribute__((vector_size(16)));
constexpr int kLanes = 8;

// Two bits per lane, bits 2l and 2l + 1 set when lane l is not zero (lanes
// here are all ones or all zeros): one instruction with SSE2.
uint32_t laneBits(SampleLanes lanes)
{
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

// Raises each side's peak by `count` interleaved frames: even channels count
// as left, odd ones as right. Mono and stereo keep running maxima and
// minima per lane, a lane always holding the same channel.
void raisePeaks(const int16_t *frames, int64_t count, int channels, int peak[2])
{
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

// Peak magnitude of one side's channels in one frame.
int sideMagnitude(const int16_t *frame, int channels, int side)
{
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
void findPeak(const int16_t *frames, int64_t count, int channels, int side, int peak, int64_t &first,
              int64_t &last)
{
    const int64_t samples = count * channels;
    if ((channels == 1 || channels == 2) && samples % kLanes == 0 && !(channels == 1 && side == 1)) {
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

int64_t frameAtSeconds(double seconds, int rate, int64_t length)
{
    if (!(seconds > 0.0) || rate <= 0)
        return 0;
    const double limit = static_cast<double>(length);
    // seconds * rate may round either way across a whole number, so the
    // product is only a first guess, set right by the frames' own seconds.
    double frame = std::floor(seconds * rate);
    if (frame >= limit)
        return length;
    if (frame / rate > seconds)
        frame -= 1.0;
    else if ((frame + 1.0) / rate <= seconds)
        frame += 1.0;
    return frame >= limit ? length : static_cast<int64_t>(frame);
}

Channel::Channel(Opener open)
    : open_(std::move(open)), decoder_(open_()), channels_(decoder_->channels()), rate_(decoder_->rate())
{
    const StatedLength stated = decoder_->statedLength();
    padded_ = stated.trusted;
    try {
        length_ = findLength(stated);
    } catch (const SeekError &e) {
        // Gone while it was being opened: the song cannot be opened.
        throw OpenError(BASS_ERROR_FILEOPEN, e.what());
    }
    decoderEnd_ = length_;
    position_ = 0;
    // What the counting decode gathered holds only for the frames it
    // counted; a claim within the padding makes the song shorter.
    if (counted_ >= 0 && counted_ != length_) {
        index_.clear();
        index_.shrink_to_fit();
        indexed_ = 0;
        openingTempo_.reset();
    }
}

int64_t Channel::findLength(const StatedLength &stated)
{
    if (stated.trusted)
        return std::clamp<int64_t>(stated.frames, 0, kMaxFrames);
    if (claimHolds(stated))
        return stated.frames;
    const int64_t counted = countFrames();
    if (stated.frames >= 0 && counted >= stated.frames && counted - stated.frames <= stated.padding)
        return stated.frames;
    return counted;
}

// Cheap for every format that seeks: the claim holds when exactly the
// frames up to it decode at its end, and nothing after (or, where blocks
// are padded, no more than the padding).
bool Channel::claimHolds(const StatedLength &stated)
{
    if (stated.frames < 0 || stated.frames > kMaxFrames)
        return false;
    const int64_t n = std::min(stated.frames, kCheckFrames);
    if (!decoder_->seekToCount(stated.frames - n))
        return false;
    const int64_t got = decoder_->skipFrames(n + stated.padding + 1);
    return got >= n && got <= n + stated.padding;
}

// A header that lied, or none: decode once and count, bounded by the data
// the file really holds. The frames go on to the peak index and a tempo
// detector, as the tempo pass would feed them, in the same blocks.
int64_t Channel::countFrames()
{
    if (!decoder_->seek(0))
        reopen();
    openingTempo_ = std::make_unique<TempoDetector>(rate_);
    const int64_t blockFrames = framesPerBlock(channels_);
    std::vector<int16_t> block(static_cast<size_t>(blockFrames * channels_));
    int64_t counted = 0;
    while (counted < kMaxFrames) {
        const int64_t want = std::min(blockFrames, kMaxFrames - counted);
        const int64_t got = decoder_->read(block.data(), want);
        if (got <= 0)
            break;
        openingTempo_->addFrames(std::span<const int16_t>(block.data(), static_cast<size_t>(got * channels_)),
                                 channels_);
        indexFrames(block.data(), got);
        counted += got;
        if (got < want)
            break;
    }
    counted_ = counted;
    return counted;
}

std::unique_ptr<TempoDetector> Channel::takeOpeningTempo(int64_t first, int64_t last)
{
    if (first != 0 || last != length_)
        return nullptr;
    return std::move(openingTempo_);
}

// A fresh decoder at frame 0, opened as the song was: the way back for
// every format whose own seek failed or cannot go back (a seek index that
// misleads, a decoder stuck after a seek past its data, a format decoded
// forward only). A song that cannot be opened again, or that opens with
// another rate or other channels (not the song measured), is a SeekError.
void Channel::reopen()
{
    std::unique_ptr<Decoder> fresh;
    try {
        fresh = open_();
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        throw SeekError(std::string("the song cannot be opened again: ") + e.what());
    } catch (...) {
        throw SeekError("the song cannot be opened again");
    }
    if (!fresh || fresh->rate() != rate_ || fresh->channels() != channels_)
        throw SeekError("the song opens with another rate or other channels than it had");
    decoder_ = std::move(fresh);
}

// The decoder to the position by its own seek or, when that fails, from a
// fresh start: a seek that fails costs time, never the rest of the song.
// One whose straight decode ends before the position no longer holds the
// length it was measured at; only a padded channel reads silence from
// there.
void Channel::moveDecoder()
{
    if (decoder_->seek(position_))
        return;
    reopen();
    const int64_t reached = decoder_->skipFrames(position_);
    if (reached < position_)
        lostData(reached);
}

// The decoder's data ends at `end`, before the length.
// The decoder's data ends at `end`, before the length.
void Channel::lostData(int64_t end)
{
    if (!padded_)
        throw SeekError("the data ends at frame " + std::to_string(end) + " of " +
                        std::to_string(length_));
    decoderEnd_ = end;
}

void Channel::setPosition(int64_t frame)
{
    position_ = std::clamp<int64_t>(frame, 0, length_);
}

int64_t Channel::read(int16_t *out, int64_t frames)
{
    frames = std::min(frames, length_ - position_);
    if (frames <= 0)
        return 0;
    int64_t got = 0;
    if (position_ < decoderEnd_) {
        if (decoder_->position() != position_)
            moveDecoder();
        const int64_t want = std::max<int64_t>(0, std::min(frames, decoderEnd_ - position_));
        got = decoder_->read(out, want);
        if (got < want)
            lostData(position_ + got);
    }
    std::fill(out + got * channels_, out + frames * channels_, int16_t{0});
    if (position_ == indexed_)
        indexFrames(out, frames);
    position_ += frames;
    return frames;
}

void Channel::indexFrames(const int16_t *frames, int64_t count)
{
    if (index_.empty())
        index_.reserve(static_cast<size_t>(
            std::min(kMaxIndexBlocks, (length_ + kIndexBlockFrames - 1) / kIndexBlockFrames)));
    while (count > 0) {
        const int64_t offset = indexed_ % kIndexBlockFrames;
        if (offset == 0) {
            if (static_cast<int64_t>(index_.size()) >= kMaxIndexBlocks)
                return;
            index_.emplace_back();
        }
        IndexBlock &block = index_.back();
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
int Channel::sideFromIndex(int side, int64_t from, int64_t to) const
{
    const int64_t firstBlock = from / kIndexBlockFrames;
    const int64_t lastBlock = (to - 1) / kIndexBlockFrames;
    int known = 0;
    int bound = 0;
    for (int64_t k = firstBlock; k <= lastBlock; ++k) {
        const int64_t start = k * kIndexBlockFrames;
        const int64_t low = std::max(from, start) - start;
        const int64_t high = std::min(to, start + kIndexBlockFrames) - start;
        const int64_t covered = std::min(kIndexBlockFrames, indexed_ - start);
        const IndexBlock &block = index_[static_cast<size_t>(k)];
        const int peak = block.peak[side];
        const auto inside = [&](int64_t at) { return at >= low && at < high; };
        if ((low == 0 && high >= covered) || inside(block.first[side]) || inside(block.last[side]))
            known = std::max(known, peak);
        else
            bound = std::max(bound, peak);
    }
    return bound <= known ? known : -1;
}

bool Channel::levelFromIndex(int64_t from, int64_t to, int peak[2]) const
{
    if (to > indexed_ || from >= to)
        return false;
    for (int side = 0; side < 2; ++side) {
        peak[side] = sideFromIndex(side, from, to);
        if (peak[side] < 0)
            return false;
    }
    return true;
}

uint32_t Channel::level()
{
    // In blocks of fixed size: a file with many channels or a high rate
    // cannot make one measurement allocate much.
    const int64_t blockFrames = framesPerBlock(channels_);
    levelBuffer_.resize(static_cast<size_t>(blockFrames * channels_));
    int64_t left = std::min<int64_t>(levelWindow(), length_ - position_);
    int peak[2] = {0, 0};
    if (levelFromIndex(position_, position_ + left, peak)) {
        position_ += left;
        left = 0;
    } else {
        ++decodedLevels_;
        peak[0] = peak[1] = 0;
    }
    while (left > 0) {
        const int64_t frames = read(levelBuffer_.data(), std::min(left, blockFrames));
        if (frames <= 0)
            break;
        raisePeaks(levelBuffer_.data(), frames, channels_, peak);
        left -= frames;
    }
    if (channels_ == 1)
        peak[1] = peak[0];
    return static_cast<uint32_t>(peak[0]) | (static_cast<uint32_t>(peak[1]) << 16);
}

} // namespace stepchart::engine
