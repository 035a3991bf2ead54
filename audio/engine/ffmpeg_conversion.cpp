#include "audio/engine/ffmpeg_conversion.h"

#include <algorithm>
#include <climits>
#include <new>

namespace stepchart::engine {
namespace {

const FfmpegLibrary &ff() { return ffmpegLibrary(); }

// -3 dB, libswresample's default level for the centre and the surrounds.
constexpr double kMinus3dB = 0.70710678118654752440;

// Sample values as the table takes them: 16-bit codes straight, 8-bit ones
// scaled, the others through float at full scale 1.0.
int16_t fromU8(uint8_t v) { return static_cast<int16_t>((v - 128) * 256); }
int16_t fromS16(int16_t v) { return v; }
float fromS32(int32_t v) { return static_cast<float>(v) * 0x1p-31f; }
float fromFloat(float v) { return v; }
float fromDouble(double v) { return static_cast<float>(v); }

// One frame's samples, interleaved, each through Convert: from one plane
// (packed) or one plane per channel (planar).
template <typename T, typename R, R (*Convert)(T)>
void gather(const uint8_t *const *planes, bool planar, int channels, int count, R *out) {
    if (!planar) {
        const T *in = reinterpret_cast<const T *>(planes[0]);
        const size_t samples = static_cast<size_t>(count) * static_cast<size_t>(channels);
        for (size_t i = 0; i < samples; ++i)
            out[i] = Convert(in[i]);
        return;
    }
    for (int c = 0; c < channels; ++c) {
        const T *in = reinterpret_cast<const T *>(planes[c]);
        R *to = out + c;
        for (int i = 0; i < count; ++i)
            to[static_cast<size_t>(i) * static_cast<size_t>(channels)] = Convert(in[i]);
    }
}

using ToShort = void (*)(const uint8_t *const *planes, bool planar, int channels, int count,
                         int16_t *out, FloatScratch &floats);

template <typename T, int16_t (*Convert)(T)>
void exactly(const uint8_t *const *planes, bool planar, int channels, int count, int16_t *out,
             FloatScratch &) {
    gather<T, int16_t, Convert>(planes, planar, channels, count, out);
}

template <typename T, float (*Convert)(T)>
void throughFloat(const uint8_t *const *planes, bool planar, int channels, int count, int16_t *out,
                  FloatScratch &floats) {
    const size_t samples = static_cast<size_t>(count) * static_cast<size_t>(channels);
    gather<T, float, Convert>(planes, planar, channels, count, floats.take(samples));
    floats.toShort(out, samples);
}

struct Coding {
    AVSampleFormat format;
    bool planar;
    ToShort toShort;
};

// The table. 64-bit integers, which no decoder of the list gives, go
// through libswresample.
constexpr Coding kCodings[] = {
    {AV_SAMPLE_FMT_U8, false, exactly<uint8_t, fromU8>},
    {AV_SAMPLE_FMT_U8P, true, exactly<uint8_t, fromU8>},
    {AV_SAMPLE_FMT_S16, false, exactly<int16_t, fromS16>},
    {AV_SAMPLE_FMT_S16P, true, exactly<int16_t, fromS16>},
    {AV_SAMPLE_FMT_S32, false, throughFloat<int32_t, fromS32>},
    {AV_SAMPLE_FMT_S32P, true, throughFloat<int32_t, fromS32>},
    {AV_SAMPLE_FMT_FLT, false, throughFloat<float, fromFloat>},
    {AV_SAMPLE_FMT_FLTP, true, throughFloat<float, fromFloat>},
    {AV_SAMPLE_FMT_DBL, false, throughFloat<double, fromDouble>},
    {AV_SAMPLE_FMT_DBLP, true, throughFloat<double, fromDouble>},
};

const Coding *codingOf(int format) {
    for (const Coding &coding : kCodings)
        if (coding.format == format)
            return &coding;
    return nullptr;
}

// The layout with an order that names its channels: an unspecified one
// counts as FFmpeg's default for as many channels. Native and unspecified
// layouts own no memory, so the copy needs no freeing.
AVChannelLayout named(const AVChannelLayout &layout) {
    AVChannelLayout result{};
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
        ff().av_channel_layout_default(&result, layout.nb_channels);
    else
        result = layout;
    return result;
}

// The mix from `from` to `to` (see ffmpeg_conversion.h), out x in with a
// stride of kMixStride: swr_build_matrix2 scales a whole matrix of
// libswresample's most channels (64, its SWR_CH_MAX) square, whatever the
// layouts.
constexpr int kMixStride = 64;

bool mixMatrix(const AVChannelLayout &from, const AVChannelLayout &to,
               std::vector<double> &matrix) {
    const int in = from.nb_channels;
    const int out = to.nb_channels;
    if (in > kMixStride || out > kMixStride)
        return false;
    matrix.assign(static_cast<size_t>(kMixStride) * kMixStride, 0.0);
    if (in == 1 && out > 1) {
        // Into the front pair, or the first two channels of a layout
        // without one: both sides, whatever the side rule counts as each.
        int left = ff().av_channel_layout_index_from_channel(&to, AV_CHAN_FRONT_LEFT);
        int right = ff().av_channel_layout_index_from_channel(&to, AV_CHAN_FRONT_RIGHT);
        if (left < 0 || right < 0)
            left = 0, right = 1;
        matrix[static_cast<size_t>(left) * kMixStride] =
            matrix[static_cast<size_t>(right) * kMixStride] = 1.0;
        return true;
    }
    // Into mono, the weights scaled to sum to one; into more channels, not
    // scaled (float output may exceed full scale, clipped at 16 bits).
    const double maxval = out == 1 ? 1.0 : static_cast<double>(INT_MAX);
    return ff().swr_build_matrix2(&from, &to, kMinus3dB, kMinus3dB, 0.0, maxval, 1.0, matrix.data(),
                                  kMixStride, AV_MATRIX_ENCODING_NONE, nullptr) >= 0;
}

} // namespace

FrameConverter::FrameConverter(const AVChannelLayout &layout, int rate) : rate_(rate) {
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
        ff().av_channel_layout_default(&layout_, layout.nb_channels);
    else if (ff().av_channel_layout_copy(&layout_, &layout) < 0)
        throw std::bad_alloc();
}

FrameConverter::~FrameConverter() {
    reset();
    ff().av_channel_layout_uninit(&layout_);
}

bool FrameConverter::inSongShape(const AVFrame &frame, const AVChannelLayout &layout) const {
    return frame.sample_rate == rate_ && ff().av_channel_layout_compare(&layout, &layout_) == 0;
}

bool FrameConverter::resamplerTakes(const AVFrame &frame, const AVChannelLayout &layout) const {
    return resampler_ && frame.sample_rate == fromRate_ && frame.format == fromFormat_ &&
           ff().av_channel_layout_compare(&layout, &fromLayout_) == 0;
}

int64_t FrameConverter::convert(const AVFrame &frame, SampleBlock &out) {
    const int count = frame.nb_samples;
    if (count <= 0 || frame.extended_data == nullptr)
        return 0;
    const AVChannelLayout layout = named(frame.ch_layout);
    const Coding *coding = inSongShape(frame, layout) ? codingOf(frame.format) : nullptr;
    int64_t appended = 0;
    // A run of changed frames ends: its resampler's last frames first.
    if (resampler_ && !resamplerTakes(frame, layout))
        appended += drain(out);
    if (coding) {
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(count) * static_cast<size_t>(channels()));
        coding->toShort(frame.extended_data, coding->planar, channels(), count, out.data() + at,
                        floats_);
        return appended + count;
    }
    if (!resampler_ && !openResampler(frame, layout)) {
        refused_ += count;
        return appended;
    }
    return appended + resample(frame.extended_data, count, out);
}

bool FrameConverter::openResampler(const AVFrame &frame, const AVChannelLayout &layout) {
    if (!plausibleFormat(layout.nb_channels, frame.sample_rate) || frame.format < 0)
        return false;
    SwrContext *resampler = nullptr;
    // The layouts are only read (FFmpeg 5.1 does not say so in its types).
    if (ff().swr_alloc_set_opts2(
            &resampler, &layout_, AV_SAMPLE_FMT_FLT, rate_, const_cast<AVChannelLayout *>(&layout),
            static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr) < 0)
        return false;
    std::vector<double> matrix;
    const bool mixed = ff().av_channel_layout_compare(&layout, &layout_) != 0;
    if ((mixed && (!mixMatrix(layout, layout_, matrix) ||
                   ff().swr_set_matrix(resampler, matrix.data(), kMixStride) < 0)) ||
        ff().swr_init(resampler) < 0 || ff().av_channel_layout_copy(&fromLayout_, &layout) < 0) {
        ff().swr_free(&resampler);
        return false;
    }
    resampler_ = resampler;
    fromRate_ = frame.sample_rate;
    fromFormat_ = frame.format;
    return true;
}

int64_t FrameConverter::resample(const uint8_t *const *planes, int count, SampleBlock &out) {
    const int room = ff().swr_get_out_samples(resampler_, count);
    if (room <= 0)
        return 0;
    const size_t samples = static_cast<size_t>(room) * static_cast<size_t>(channels());
    uint8_t *to[] = {reinterpret_cast<uint8_t *>(floats_.take(samples))};
    const int got =
        ff().swr_convert(resampler_, to, room, const_cast<const uint8_t **>(planes), count);
    if (got <= 0)
        return 0;
    const size_t produced = static_cast<size_t>(got) * static_cast<size_t>(channels());
    const size_t at = out.size();
    out.resize(at + produced);
    floats_.toShort(out.data() + at, produced);
    return got;
}

int64_t FrameConverter::drain(SampleBlock &out) {
    int64_t drained = 0;
    if (resampler_)
        for (int64_t got; (got = resample(nullptr, 0, out)) > 0;)
            drained += got;
    reset();
    return drained;
}

void FrameConverter::reset() {
    if (resampler_)
        ff().swr_free(&resampler_);
    ff().av_channel_layout_uninit(&fromLayout_);
    fromRate_ = 0;
    fromFormat_ = AV_SAMPLE_FMT_NONE;
}

} // namespace stepchart::engine
