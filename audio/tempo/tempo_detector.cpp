// Tempo detection in three stages:
//  1. onset strength: the input is decimated to about 11 kHz, cut into
//     Hann-windowed frames, and the rise of log-compressed band energies
//     from frame to frame is summed (half-wave rectified spectral flux);
//  2. whole-song periodicity (tempo_periodicity.cpp): the Fourier magnitude
//     of the detrended envelope at the beat frequency and its multiples, and
//     its autocorrelation at multiples of the period, with a log-normal
//     tempo prior, pick the metrical level;
//  3. precision: a harmonic sum of the envelope's Fourier transform,
//     evaluated exactly over the whole song, is maximised around that level.
//     A long song pins the period to a small fraction of a hop.
// FFTW plans are made in the constructor and in finish(), always under the
// tempo library's own planner lock (tempo_fftw.h), so detectors may be
// created, fed and finished on several threads at once.
#include "audio/tempo/tempo_detector.h"

#include "audio/tempo/tempo_fftw.h"
#include "audio/tempo/tempo_periodicity.h"

#include <fftw3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <type_traits>
#include <vector>

namespace stepchart {

namespace {

constexpr double targetRate = 11025.0; // decimated rate of the analysis
constexpr int frameSize = 512;         // 46 ms at 11 kHz
constexpr int hopSize = 128;           // 11.6 ms at 11 kHz
constexpr int bandCount = 36;
constexpr double bandLowHz = 40.0;
constexpr double minSeconds = 3.0; // shorter input has too few beats

// Bands 0-9 lie below about 150 Hz, bands 28 and up above about 1.7 kHz.
constexpr int groupOfBand(int band) { return band < 10 ? 0 : band < 28 ? 1 : 2; }

// log(1 + y) for y >= 0, to float precision for 1 + y, in plain arithmetic
// that the compiler vectorises across bands (a libm call per band cost more
// than the FFT). 1 + y = 2^e m with m in [sqrt(1/2), sqrt(2)], and
// log m = 2 atanh(s), s = (m - 1) / (m + 1), |s| < 0.172, whose series to
// s^9 is exact to 1e-9.
inline float logOnePlus(float y) {
    const float z = 1.0f + y;
    const auto bits = std::bit_cast<uint32_t>(z);
    // Mantissas above sqrt(2)'s (0x3504F3) are halved into the exponent.
    // Integer selects only: a float comparison here would keep the compiler
    // from vectorising the loop.
    const uint32_t mantissa = bits & 0x007FFFFFu;
    const uint32_t high = mantissa > 0x003504F3u ? 1u : 0u;
    const int exponent = static_cast<int>(bits >> 23) - 127 + static_cast<int>(high);
    const float m = std::bit_cast<float>(mantissa | ((127u - high) << 23));
    const float s = (m - 1.0f) / (m + 1.0f);
    const float s2 = s * s;
    const float series =
        1.0f + s2 * (1.0f / 3 + s2 * (1.0f / 5 + s2 * (1.0f / 7 + s2 * (1.0f / 9))));
    return static_cast<float>(exponent) * std::numbers::ln2_v<float> + 2.0f * s * series;
}

} // namespace

struct TempoDetector::State {
    State(int rate, bool keepChroma);

    void addToBox(double x);
    void pushDecimated(float x);
    void processFrame();

    // Whether the pitch-class profile is kept (the level choice, or a
    // feature dump, reads it).
    bool keepChroma;
    int sampleRate;
    int decimation;
    double envelopeRate; // onset frames per second, exact

    // Decimator: a box average over `decimation` input samples.
    double boxSum = 0.0;
    int boxCount = 0;
    long long inputSamples = 0;

    std::vector<float> frame; // last frameSize decimated samples
    int sinceHop = 0;
    std::vector<float> window;
    // Band b sums the power of bins [bandFirstBin[b], bandFirstBin[b + 1]).
    std::vector<int> bandFirstBin;
    std::vector<float> power;
    std::vector<float> bandLevel;
    std::vector<float> previousLevel;
    bool havePrevious = false;

    FftwFloatBuffer fftIn{frameSize};
    FftwComplexBuffer fftOut{frameSize / 2 + 1};
    FftwPlan plan{frameSize, fftIn.data, fftOut.data};

    // One value per hop: the whole flux, and the parts of it from the high
    // bands (hats, snare) and the low bands (kick, bass) that the choice of
    // beat level listens to. Only these are kept, since they grow with the
    // song.
    std::vector<float> flux;
    std::vector<float> highFlux;
    std::vector<float> lowFlux;

    // The pitch classes' energy (bins from 100 Hz to 2 kHz, where chords and
    // bass lines sound), summed over blocks of chromaHops hops and
    // log-compressed: where the harmony changes, for the bar-level features.
    std::vector<int> pitchOfBin;
    int chromaFirstBin = 0, chromaEndBin = 0; // the bins pitchOfBin maps
    std::array<float, chromaBins> chromaSum{};
    int chromaFrames = 0;
    std::vector<float> chroma;
};

TempoDetector::State::State(int rate, bool keepChroma)
    : keepChroma(keepChroma), sampleRate(rate > 0 ? rate : 1),
      decimation(std::max(1, static_cast<int>(std::lround(sampleRate / targetRate)))),
      envelopeRate(static_cast<double>(sampleRate) / decimation / hopSize), frame(frameSize, 0.0f),
      window(frameSize), bandFirstBin(bandCount + 1, frameSize / 2 + 1), power(frameSize / 2 + 1),
      bandLevel(bandCount), previousLevel(bandCount) {
    for (int i = 0; i < frameSize; ++i)
        window[i] =
            static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / frameSize));
    // Log-spaced bands from bandLowHz to the decimated Nyquist frequency, at
    // least one bin wide, so low drums and high hats both count.
    const double binHz = static_cast<double>(sampleRate) / decimation / frameSize;
    const double nyquist = binHz * frameSize / 2;
    const double ratio = std::log(nyquist / bandLowHz);
    // Bins rise in frequency, so each band is a run of them (a band too
    // narrow for any bin is empty and stays silent).
    std::vector<int> bandOfBin(frameSize / 2 + 1, -1);
    for (int bin = 1; bin <= frameSize / 2; ++bin) {
        const double hz = bin * binHz;
        if (hz < bandLowHz)
            continue;
        const int band = static_cast<int>(std::log(hz / bandLowHz) / ratio * bandCount);
        bandOfBin[bin] = std::min(band, bandCount - 1);
    }
    for (int band = bandCount - 1; band >= 0; --band) {
        bandFirstBin[band] = bandFirstBin[band + 1];
        for (int bin = bandFirstBin[band] - 1; bin >= 1 && bandOfBin[bin] == band; --bin)
            bandFirstBin[band] = bin;
    }
    pitchOfBin.assign(frameSize / 2 + 1, -1);
    for (int bin = 1; bin <= frameSize / 2; ++bin) {
        const double hz = bin * binHz;
        if (hz < 100.0 || hz > 2000.0)
            continue;
        const long semitone = std::lround(12.0 * std::log2(hz / 261.6256)); // from middle C
        pitchOfBin[bin] = static_cast<int>(((semitone % chromaBins) + chromaBins) % chromaBins);
        if (chromaFirstBin == 0)
            chromaFirstBin = bin;
        chromaEndBin = bin + 1;
    }
}

// One input value into the decimator's box; a full box is one decimated
// sample.
void TempoDetector::State::addToBox(double x) {
    boxSum += x;
    if (++boxCount == decimation) {
        pushDecimated(static_cast<float>(boxSum / decimation));
        boxSum = 0.0;
        boxCount = 0;
    }
}

void TempoDetector::State::pushDecimated(float x) {
    // The frame slides by one hop at a time; a hop's worth of shifting costs
    // far less than the FFT it feeds.
    frame[frameSize - hopSize + sinceHop] = x;
    if (++sinceHop < hopSize)
        return;
    sinceHop = 0;
    processFrame();
    std::copy(frame.begin() + hopSize, frame.end(), frame.begin());
}

void TempoDetector::State::processFrame() {
    for (int i = 0; i < frameSize; ++i)
        fftIn.data[i] = frame[i] * window[i];
    plan.execute();
    for (int bin = 0; bin <= frameSize / 2; ++bin) {
        const float re = fftOut.data[bin][0], im = fftOut.data[bin][1];
        power[bin] = re * re + im * im;
    }
    for (int b = 0; b < bandCount; ++b) {
        float sum = 0.0f;
        for (int bin = bandFirstBin[b]; bin < bandFirstBin[b + 1]; ++bin)
            sum += power[bin];
        bandLevel[b] = sum;
    }
    // log(1 + g E): logarithmic for audible levels, linear (so near zero)
    // for very quiet ones, so that faint noise does not look like onsets.
    constexpr float gain = 1e4f / (frameSize * frameSize / 4.0f);
    if (keepChroma) {
        for (int bin = chromaFirstBin; bin < chromaEndBin; ++bin)
            chromaSum[pitchOfBin[bin]] += power[bin];
    }
    if (keepChroma && ++chromaFrames == chromaHops) {
        for (const float e : chromaSum)
            chroma.push_back(logOnePlus(gain / chromaHops * e));
        chromaSum.fill(0.0f);
        chromaFrames = 0;
    }
    std::array<float, bandCount> level;
    for (int b = 0; b < bandCount; ++b)
        level[b] = logOnePlus(gain * bandLevel[b]);
    std::array<float, 3> rise{};
    if (havePrevious)
        for (int group = 0, b = 0; group < 3; ++group)
            for (; b < bandCount && groupOfBand(b) == group; ++b)
                rise[group] += std::max(0.0f, level[b] - previousLevel[b]);
    std::copy(level.begin(), level.end(), previousLevel.begin());
    havePrevious = true;
    flux.push_back(rise[0] + rise[1] + rise[2]);
    highFlux.push_back(rise[2]);
    lowFlux.push_back(rise[0]);
}

TempoDetector::TempoDetector(int sampleRate, bool everyFeature)
    : state_(std::make_unique<State>(sampleRate, everyFeature || levelChoiceReadsHarmony())) {}

TempoDetector::~TempoDetector() = default;

void TempoDetector::addSamples(std::span<const float> mono) {
    State &s = *state_;
    s.inputSamples += static_cast<long long>(mono.size());
    // Non-finite input would poison every later sum; count it as silence.
    for (const float x : mono)
        s.addToBox(std::isfinite(x) ? x : 0.0f);
}

void TempoDetector::addFrames(std::span<const int16_t> interleaved, int channels) {
    State &s = *state_;
    if (channels <= 0)
        return;
    const int16_t *sample = interleaved.data();
    const size_t frames = interleaved.size() / static_cast<size_t>(channels);
    s.inputSamples += static_cast<long long>(frames);
    const double toFullScale = 1.0 / (32768.0 * channels);
    const auto frameSum = [&](size_t f) {
        long long sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += sample[f * static_cast<size_t>(channels) + static_cast<size_t>(c)];
        return static_cast<double>(sum);
    };
    size_t f = 0;
    // A box begun by the last call is finished one frame at a time.
    for (; f < frames && s.boxCount != 0; ++f)
        s.addToBox(frameSum(f) * toFullScale);
    // Whole boxes: the down-mix and the box average in one integer sum, with
    // the box size fixed at compile time for stereo and mono at 44.1 and
    // 48 kHz.
    const size_t boxSamples = static_cast<size_t>(s.decimation) * static_cast<size_t>(channels);
    const double boxScale = toFullScale / s.decimation;
    const auto wholeBoxes = [&](auto size) {
        const size_t n = size == 0 ? boxSamples : size;
        for (; f + static_cast<size_t>(s.decimation) <= frames;
             f += static_cast<size_t>(s.decimation)) {
            const int16_t *box = sample + f * static_cast<size_t>(channels);
            long long sum = 0;
            for (size_t i = 0; i < n; ++i)
                sum += box[i];
            s.pushDecimated(static_cast<float>(static_cast<double>(sum) * boxScale));
        }
    };
    if (boxSamples == 8)
        wholeBoxes(std::integral_constant<size_t, 8>{});
    else if (boxSamples == 4)
        wholeBoxes(std::integral_constant<size_t, 4>{});
    else
        wholeBoxes(std::integral_constant<size_t, 0>{});
    // Fewer frames than a box are left: they start the next one.
    for (; f < frames; ++f)
        s.addToBox(frameSum(f) * toFullScale);
}

double TempoDetector::finish() {
    State &s = *state_;
    const double seconds = static_cast<double>(s.inputSamples) / s.sampleRate;
    if (seconds < minSeconds || s.flux.size() < 16)
        return 0.0;
    const OnsetPeriodicity periodicity(s.flux, s.envelopeRate, s.highFlux, s.lowFlux, s.chroma);
    const double bpm = periodicity.estimate();
    return std::isfinite(bpm) ? bpm : 0.0;
}

std::span<const float> TempoDetector::onsetEnvelope() const { return state_->flux; }

double TempoDetector::onsetRate() const { return state_->envelopeRate; }

std::span<const float> TempoDetector::highEnvelope() const { return state_->highFlux; }

std::span<const float> TempoDetector::lowEnvelope() const { return state_->lowFlux; }

std::span<const float> TempoDetector::chroma() const { return state_->chroma; }

double detectTempo(std::span<const float> mono, int sampleRate) {
    TempoDetector detector(sampleRate);
    detector.addSamples(mono);
    return detector.finish();
}

} // namespace stepchart
