// The FFmpeg decoder's conversion stage on frames made here: every sample
// format, planar and packed, gives the 16-bit codes of its values; frames
// in another layout become the song's by the mix its header describes; a
// stretch at another rate keeps its length and level, and the frames after
// it are exact again.
#include "audio/engine/ffmpeg_conversion.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace stepchart::test {
namespace {

using engine::FrameConverter;

struct FreeFrame {
    void operator()(AVFrame *frame) const { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FreeFrame>;

// A frame of `count` samples whose sample (i, c) is value(i, c) at full
// scale 1.0, stored in `format`.
Frame makeFrame(AVSampleFormat format, const AVChannelLayout &layout, int rate, int count,
                const std::function<double(int, int)> &value) {
    Frame frame(av_frame_alloc());
    frame->format = format;
    frame->nb_samples = count;
    frame->sample_rate = rate;
    EXPECT_EQ(av_channel_layout_copy(&frame->ch_layout, &layout), 0);
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    const int channels = layout.nb_channels;
    const bool planar = av_sample_fmt_is_planar(format);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < count; ++i) {
            uint8_t *plane = frame->extended_data[planar ? c : 0];
            const size_t at =
                planar ? static_cast<size_t>(i) : static_cast<size_t>(i) * channels + c;
            const double v = value(i, c);
            switch (av_get_packed_sample_fmt(format)) {
            case AV_SAMPLE_FMT_U8:
                plane[at] = static_cast<uint8_t>(std::lround(v * 128.0) + 128);
                break;
            case AV_SAMPLE_FMT_S16:
                reinterpret_cast<int16_t *>(plane)[at] =
                    static_cast<int16_t>(std::lround(v * 32768.0));
                break;
            case AV_SAMPLE_FMT_S32:
                reinterpret_cast<int32_t *>(plane)[at] =
                    static_cast<int32_t>(std::llround(v * 2147483648.0));
                break;
            case AV_SAMPLE_FMT_S64:
                reinterpret_cast<int64_t *>(plane)[at] = std::llround(v * 0x1p63);
                break;
            case AV_SAMPLE_FMT_FLT:
                reinterpret_cast<float *>(plane)[at] = static_cast<float>(v);
                break;
            case AV_SAMPLE_FMT_DBL:
                reinterpret_cast<double *>(plane)[at] = v;
                break;
            default:
                ADD_FAILURE() << "no writer for " << av_get_sample_fmt_name(format);
            }
        }
    return frame;
}

const AVChannelLayout kMono = AV_CHANNEL_LAYOUT_MONO;
const AVChannelLayout kStereo = AV_CHANNEL_LAYOUT_STEREO;
const AVChannelLayout k51 = AV_CHANNEL_LAYOUT_5POINT1;

// 16-bit codes every format holds exactly (U8's steps of 256 included), a
// different one on each channel at each sample.
double code(int i, int c) {
    static const int codes[] = {-32768, -12800, -256, 0, 256, 4096, 12800, 32512};
    return codes[(i * 3 + c * 5) % 8] / 32768.0;
}

TEST(FrameConversion, EverySampleFormatPackedAndPlanarGivesItsCodes) {
    const AVSampleFormat formats[] = {
        AV_SAMPLE_FMT_U8,  AV_SAMPLE_FMT_U8P,  AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P,
        AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_S32P, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_FLTP,
        AV_SAMPLE_FMT_DBL, AV_SAMPLE_FMT_DBLP, AV_SAMPLE_FMT_S64, AV_SAMPLE_FMT_S64P,
    };
    constexpr int kCount = 301;
    for (const AVChannelLayout &layout : {kMono, kStereo, k51}) {
        // One converter through every format in turn: a change of sample
        // format alone is no change of layout or rate.
        FrameConverter converter(layout, 44100);
        for (const AVSampleFormat format : formats) {
            SCOPED_TRACE(testing::Message() << av_get_sample_fmt_name(format) << ", "
                                            << layout.nb_channels << " channels");
            const Frame frame = makeFrame(format, layout, 44100, kCount, code);
            engine::SampleBlock out;
            ASSERT_EQ(converter.convert(*frame, out), kCount);
            ASSERT_EQ(out.size(), static_cast<size_t>(kCount) * layout.nb_channels);
            for (int i = 0; i < kCount; ++i)
                for (int c = 0; c < layout.nb_channels; ++c)
                    ASSERT_EQ(out[static_cast<size_t>(i) * layout.nb_channels + c],
                              std::lround(code(i, c) * 32768))
                        << "sample " << i << ", channel " << c;
        }
        engine::SampleBlock rest;
        EXPECT_EQ(converter.drain(rest), 0);
    }
}

// Full-scale float values are clipped and rounded as every decoder's are.
TEST(FrameConversion, FloatsAreClippedAndRoundedToNearest) {
    const double values[] = {1.5, -1.5, 0.5 / 32768, 1.5 / 32768, -0.7 / 32768, NAN};
    const int16_t expected[] = {32767, -32768, 0, 2, -1, 0};
    FrameConverter converter(kMono, 48000);
    const Frame frame =
        makeFrame(AV_SAMPLE_FMT_FLTP, kMono, 48000, 6, [&](int i, int) { return values[i]; });
    engine::SampleBlock out;
    ASSERT_EQ(converter.convert(*frame, out), 6);
    EXPECT_EQ(std::vector<int16_t>(out.begin(), out.end()),
              std::vector<int16_t>(std::begin(expected), std::end(expected)));
}

struct LayoutCase {
    std::string name;
    AVChannelLayout song;
    AVChannelLayout frame;
    std::vector<double> in;       // one value per channel of the frame
    std::vector<double> expected; // one per channel of the song
};

void PrintTo(const LayoutCase &c, std::ostream *out) { *out << c.name; }

class LayoutChange : public testing::TestWithParam<LayoutCase> {};

// A frame in another layout than the song's, between two in the song's:
// the standard mix (fronts at full level, centre and surrounds at -3 dB, no
// LFE), a mono frame on both sides at its level, a mix to mono by weights
// that sum to one; the frames around it exact.
TEST_P(LayoutChange, BecomesTheSongsLayout) {
    const LayoutCase &c = GetParam();
    constexpr int kCount = 1024;
    FrameConverter converter(c.song, 44100);
    const auto songValue = [](int i, int ch) { return code(i, ch); };
    engine::SampleBlock out;
    ASSERT_EQ(
        converter.convert(*makeFrame(AV_SAMPLE_FMT_FLTP, c.song, 44100, kCount, songValue), out),
        kCount);
    ASSERT_EQ(
        converter.convert(*makeFrame(AV_SAMPLE_FMT_FLTP, c.frame, 44100, kCount,
                                     [&](int, int ch) { return c.in[static_cast<size_t>(ch)]; }),
                          out),
        kCount);
    ASSERT_EQ(
        converter.convert(*makeFrame(AV_SAMPLE_FMT_S16, c.song, 44100, kCount, songValue), out),
        kCount);
    const int channels = c.song.nb_channels;
    ASSERT_EQ(out.size(), static_cast<size_t>(3 * kCount * channels));
    for (int i = 0; i < kCount; ++i)
        for (int ch = 0; ch < channels; ++ch) {
            SCOPED_TRACE(testing::Message() << "sample " << i << ", channel " << ch);
            const size_t at = static_cast<size_t>(i) * channels + ch;
            ASSERT_EQ(out[at], std::lround(code(i, ch) * 32768));
            ASSERT_NEAR(out[at + kCount * channels], c.expected[static_cast<size_t>(ch)] * 32768,
                        1.0);
            ASSERT_EQ(out[at + 2 * kCount * channels], std::lround(code(i, ch) * 32768));
        }
}

constexpr double k3dB = 0.70710678118654752;
constexpr double kPi = 3.14159265358979323846;

INSTANTIATE_TEST_SUITE_P(
    FrameConversion, LayoutChange,
    testing::Values(
        // 5.1 is FL FR FC LFE BL BR.
        LayoutCase{"StereoSongFiveOneFrame",
                   kStereo,
                   k51,
                   {0.25, -0.125, 0.25, 0.5, 0.125, -0.25},
                   {0.25 + 0.25 * k3dB + 0.125 * k3dB, -0.125 + 0.25 * k3dB - 0.25 * k3dB}},
        LayoutCase{"StereoSongMonoFrame", kStereo, kMono, {0.375}, {0.375, 0.375}},
        LayoutCase{"MonoSongStereoFrame", kMono, kStereo, {0.5, -0.25}, {0.125}},
        LayoutCase{"FiveOneSongStereoFrame", k51, kStereo, {0.5, -0.25}, {0.5, -0.25, 0, 0, 0, 0}},
        LayoutCase{"FiveOneSongMonoFrame", k51, kMono, {-0.375}, {-0.375, -0.375, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<LayoutCase> &info) { return info.param.name; });

// Peak magnitude of channel `c` over frames [from, to) of interleaved stereo.
int peak(const engine::SampleBlock &out, int c, size_t from, size_t to) {
    int highest = 0;
    for (size_t i = from; i < to; ++i)
        highest = std::max(highest, std::abs(int{out[i * 2 + static_cast<size_t>(c)]}));
    return highest;
}

// A second of 48 kHz frames in a 44.1 kHz song: resampled to the length it
// lasts, at its level; the 44.1 kHz frames after it are exact again.
TEST(FrameConversion, AStretchAtAnotherRateKeepsItsLengthAndLevel) {
    constexpr int kCount = 1024;
    constexpr int kBefore = 10;
    constexpr int kChanged = 47; // 48128 frames at 48 kHz
    constexpr int kAfter = 10;
    const auto sine = [](int rate, int first) {
        return [=](int i, int c) {
            return (c == 0 ? 0.5 : 0.25) * std::sin(2 * kPi * 1000.0 * (first + i) / rate);
        };
    };
    FrameConverter converter(kStereo, 44100);
    engine::SampleBlock out;
    int64_t frames = 0;
    for (int f = 0; f < kBefore; ++f)
        frames += converter.convert(
            *makeFrame(AV_SAMPLE_FMT_FLTP, kStereo, 44100, kCount, sine(44100, f * kCount)), out);
    ASSERT_EQ(frames, kBefore * kCount);
    for (int f = 0; f < kChanged; ++f)
        frames += converter.convert(
            *makeFrame(AV_SAMPLE_FMT_FLTP, kStereo, 48000, kCount, sine(48000, f * kCount)), out);
    std::vector<Frame> after;
    for (int f = 0; f < kAfter; ++f) {
        after.push_back(
            makeFrame(AV_SAMPLE_FMT_S16P, kStereo, 44100, kCount, sine(44100, f * kCount)));
        frames += converter.convert(*after.back(), out);
    }
    frames += converter.drain(out);
    ASSERT_EQ(out.size(), static_cast<size_t>(frames) * 2);
    // 48128 frames at 48 kHz last 44217.6 frames at 44.1 kHz.
    const int64_t resampled = frames - (kBefore + kAfter) * kCount;
    EXPECT_NEAR(resampled, kChanged * kCount * 44100.0 / 48000.0, 1.0);
    // The level away from the edges of the stretch.
    const size_t start = kBefore * kCount + 1000;
    const size_t end = kBefore * kCount + static_cast<size_t>(resampled) - 1000;
    EXPECT_NEAR(peak(out, 0, start, end), 0.5 * 32768, 0.01 * 32768);
    EXPECT_NEAR(peak(out, 1, start, end), 0.25 * 32768, 0.01 * 32768);
    // The frames after it, exactly as they were given.
    const size_t tail = static_cast<size_t>(frames - kAfter * kCount);
    for (int f = 0; f < kAfter; ++f)
        for (int i = 0; i < kCount; ++i)
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ(out[(tail + static_cast<size_t>(f * kCount + i)) * 2 + c],
                          reinterpret_cast<const int16_t *>(
                              after[static_cast<size_t>(f)]->extended_data[c])[i])
                    << "frame " << f << ", sample " << i;
}

// A frame libswresample cannot take (more channels than it mixes) is
// passed over, and counted, so that the decoder can say a stretch of the
// song was left out; the frames around it convert as before.
TEST(FrameConversion, AFrameItCannotConvertIsCounted) {
    constexpr int kCount = 1024;
    const auto level = [](int, int c) { return c == 0 ? 0.5 : 0.25; };
    AVChannelLayout many{};
    many.order = AV_CHANNEL_ORDER_UNSPEC;
    many.nb_channels = 65;
    FrameConverter converter(kStereo, 44100);
    engine::SampleBlock out;
    EXPECT_EQ(converter.convert(*makeFrame(AV_SAMPLE_FMT_S16P, kStereo, 44100, kCount, level), out),
              kCount);
    EXPECT_EQ(converter.takeRefused(), 0);
    EXPECT_EQ(converter.convert(*makeFrame(AV_SAMPLE_FMT_FLTP, many, 44100, kCount, level), out),
              0);
    EXPECT_EQ(converter.takeRefused(), kCount);
    EXPECT_EQ(converter.takeRefused(), 0);
    EXPECT_EQ(converter.convert(*makeFrame(AV_SAMPLE_FMT_S16P, kStereo, 44100, kCount, level), out),
              kCount);
    EXPECT_EQ(out.size(), static_cast<size_t>(2 * kCount * 2));
}

} // namespace
} // namespace stepchart::test
