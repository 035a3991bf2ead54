// The FFmpeg decoder's one conversion stage: every decoded frame, in
// whatever sample format, planar or packed, becomes interleaved 16-bit
// samples in the channel layout and at the rate the song was opened with.
//
// A frame already in that layout and rate goes through a table, one entry
// per sample format, which gives the bits every other decoder gives (16-bit
// codes as they are, 8-bit ones scaled, the rest rounded by floatToShort).
// A frame in another layout or at another rate (a stream that changes
// midway: AC-3 from stereo to 5.1, ADTS AAC from mono to stereo or to
// another rate, files joined end to end) goes through libswresample to the
// song's layout and rate first, and so does a sample format the table lacks.
// The mix is libswresample's standard one (the front pair at full level,
// centre and surrounds at -3 dB into it, no LFE), except where mono is
// involved: a mono frame feeds the front pair, both sides, at its own level,
// and a frame mixed down to a mono song keeps its weights summing to one
// (stereo becomes (left + right) / 2), as libmpg123 mixes MPEG audio.
#pragma once

#include "audio/engine/decoder.h"
#include "audio/engine/ffmpeg_library.h"

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace stepchart::engine {

// Samples a conversion appends to: grown without zeroing what it is about
// to overwrite (zeroing every frame's samples first cost 1 % of a decode).
template <typename T>
struct AppendAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = AppendAllocator<U>;
    };
    AppendAllocator() = default;
    template <typename U>
    AppendAllocator(const AppendAllocator<U> &) noexcept {}
    template <typename U, typename... Args>
    void construct(U *at, Args &&...args) {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void *>(at)) U;
        else
            ::new (static_cast<void *>(at)) U(std::forward<Args>(args)...);
    }
};
using SampleBlock = std::vector<int16_t, AppendAllocator<int16_t>>;

class FrameConverter {
public:
    // The song's layout (an unspecified order counts as FFmpeg's default
    // order for that many channels) and rate.
    FrameConverter(const AVChannelLayout &layout, int rate);
    ~FrameConverter();
    FrameConverter(const FrameConverter &) = delete;
    FrameConverter &operator=(const FrameConverter &) = delete;

    int channels() const { return layout_.nb_channels; }

    // Appends the frame's samples to `out` and returns how many frames it
    // appended. A frame after a run of resampled ones first brings out what
    // the resampler still held; a resampled frame may bring out fewer
    // frames than it holds (the rest follow). A frame that cannot be
    // converted (a layout libswresample refuses) appends nothing and is
    // passed over, as a damaged packet is; takeRefused() counts it.
    int64_t convert(const AVFrame &frame, SampleBlock &out);

    // Frames of the frames passed over since the last call.
    int64_t takeRefused() { return std::exchange(refused_, 0); }

    // At the end of the data: appends what the resampler still holds.
    int64_t drain(SampleBlock &out);

    // Drops what the resampler holds, for frames that do not follow on
    // from the last ones (after the demuxer moved).
    void reset();

private:
    bool inSongShape(const AVFrame &frame, const AVChannelLayout &layout) const;
    bool resamplerTakes(const AVFrame &frame, const AVChannelLayout &layout) const;
    bool openResampler(const AVFrame &frame, const AVChannelLayout &layout);
    int64_t resample(const uint8_t *const *planes, int count, SampleBlock &out);

    AVChannelLayout layout_{};
    int rate_;
    // The resampler of the current run of changed frames, and the shape of
    // the frames it takes.
    SwrContext *resampler_ = nullptr;
    AVChannelLayout fromLayout_{};
    int fromRate_ = 0;
    int fromFormat_ = AV_SAMPLE_FMT_NONE;
    FloatScratch floats_;
    int64_t refused_ = 0;
};

} // namespace stepchart::engine
