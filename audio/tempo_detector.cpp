// Tempo detection in three stages:
//  1. onset strength: the input is decimated to about 11 kHz, cut into
//     Hann-windowed frames, and the rise of log-compressed band energies
//     from frame to frame is summed (half-wave rectified spectral flux);
//  2. whole-song periodicity: the Fourier magnitude of the detrended onset
//     envelope, summed at the first harmonics of each candidate tempo, gives
//     a salience curve; a log-normal tempo prior picks the metrical level;
//  3. precision: the same harmonic sum, evaluated exactly (not on FFT bins)
//     over the whole song, is maximised around the chosen tempo. A long song
//     pins the period to a small fraction of a hop.
#include "audio/tempo_detector.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace stepchart {

namespace {

constexpr double targetRate = 11025.0; // decimated rate of the analysis
constexpr int frameSize = 512;         // 46 ms at 11 kHz
constexpr int hopSize = 64;            // 5.8 ms at 11 kHz
constexpr int bandCount = 36;
constexpr double bandLowHz = 40.0;
constexpr double minSeconds = 3.0;     // shorter input has too few beats

// Output range and prior over the metrical level (see chooseLevel).
constexpr double minBpm = 50.0;
constexpr double maxBpm = 300.0;

struct FftwFloatBuffer {
    explicit FftwFloatBuffer(size_t n) : data(fftwf_alloc_real(n)) {}
    ~FftwFloatBuffer() { fftwf_free(data); }
    FftwFloatBuffer(const FftwFloatBuffer &) = delete;
    FftwFloatBuffer &operator=(const FftwFloatBuffer &) = delete;
    float *data;
};

struct FftwComplexBuffer {
    explicit FftwComplexBuffer(size_t n) : data(fftwf_alloc_complex(n)) {}
    ~FftwComplexBuffer() { fftwf_free(data); }
    FftwComplexBuffer(const FftwComplexBuffer &) = delete;
    FftwComplexBuffer &operator=(const FftwComplexBuffer &) = delete;
    fftwf_complex *data;
};

} // namespace

struct TempoDetector::State {
    explicit State(int rate);
    ~State() { fftwf_destroy_plan(plan); }

    void pushDecimated(float x);
    void processFrame();

    int sampleRate;
    int decimation;
    double envelopeRate; // onset frames per second, exact

    // Decimator: a box average over `decimation` input samples.
    double boxSum = 0.0;
    int boxCount = 0;
    long long inputSamples = 0;

    std::vector<float> frame;   // last frameSize decimated samples
    int sinceHop = 0;
    std::vector<float> window;
    std::vector<int> bandOfBin; // -1: bin not used
    std::vector<float> bandLevel;
    std::vector<float> previousLevel;
    bool havePrevious = false;

    FftwFloatBuffer fftIn{frameSize};
    FftwComplexBuffer fftOut{frameSize / 2 + 1};
    fftwf_plan plan;

    std::vector<float> flux; // one value per hop
};

TempoDetector::State::State(int rate)
    : sampleRate(rate > 0 ? rate : 1),
      decimation(std::max(1, static_cast<int>(std::lround(sampleRate / targetRate)))),
      envelopeRate(static_cast<double>(sampleRate) / decimation / hopSize),
      frame(frameSize, 0.0f), window(frameSize), bandOfBin(frameSize / 2 + 1, -1),
      bandLevel(bandCount), previousLevel(bandCount) {
    for (int i = 0; i < frameSize; ++i)
        window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / frameSize));
    // Log-spaced bands from bandLowHz to the decimated Nyquist frequency, at
    // least one bin wide, so low drums and high hats both count.
    const double binHz = static_cast<double>(sampleRate) / decimation / frameSize;
    const double nyquist = binHz * frameSize / 2;
    const double ratio = std::log(nyquist / bandLowHz);
    for (int bin = 1; bin <= frameSize / 2; ++bin) {
        const double hz = bin * binHz;
        if (hz < bandLowHz)
            continue;
        const int band = static_cast<int>(std::log(hz / bandLowHz) / ratio * bandCount);
        bandOfBin[bin] = std::min(band, bandCount - 1);
    }
    plan = fftwf_plan_dft_r2c_1d(frameSize, fftIn.data, fftOut.data, FFTW_ESTIMATE);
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
    fftwf_execute(plan);
    std::fill(bandLevel.begin(), bandLevel.end(), 0.0f);
    for (int bin = 1; bin <= frameSize / 2; ++bin) {
        const int band = bandOfBin[bin];
        if (band < 0)
            continue;
        const float re = fftOut.data[bin][0], im = fftOut.data[bin][1];
        bandLevel[band] += re * re + im * im;
    }
    // log(1 + g E): logarithmic for audible levels, linear (so near zero)
    // for very quiet ones, so that faint noise does not look like onsets.
    constexpr float gain = 1e4f / (frameSize * frameSize / 4.0f);
    float rise = 0.0f;
    for (int b = 0; b < bandCount; ++b) {
        const float level = std::log1p(gain * bandLevel[b]);
        if (havePrevious)
            rise += std::max(0.0f, level - previousLevel[b]);
        previousLevel[b] = level;
    }
    havePrevious = true;
    flux.push_back(rise);
}

TempoDetector::TempoDetector(int sampleRate) : state_(std::make_unique<State>(sampleRate)) {}

TempoDetector::~TempoDetector() = default;

void TempoDetector::addSamples(std::span<const float> mono) {
    State &s = *state_;
    s.inputSamples += static_cast<long long>(mono.size());
    for (const float x : mono) {
        // Non-finite input would poison every later sum; count it as silence.
        s.boxSum += std::isfinite(x) ? x : 0.0f;
        if (++s.boxCount == s.decimation) {
            s.pushDecimated(static_cast<float>(s.boxSum / s.decimation));
            s.boxSum = 0.0;
            s.boxCount = 0;
        }
    }
}

namespace {

// The onset envelope with its slowly varying part removed: what remains are
// the rises above the local average, the events that carry the beat.
std::vector<double> detrend(const std::vector<float> &flux, double rate) {
    const size_t n = flux.size();
    std::vector<double> prefix(n + 1, 0.0);
    for (size_t i = 0; i < n; ++i)
        prefix[i + 1] = prefix[i] + flux[i];
    const size_t half = static_cast<size_t>(std::lround(0.25 * rate));
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t lo = i > half ? i - half : 0;
        const size_t hi = std::min(n, i + half + 1);
        const double mean = (prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo);
        out[i] = std::max(0.0, flux[i] - mean);
    }
    return out;
}

// Magnitude of the envelope's Fourier transform on a fine, uniform grid of
// frequencies (zero-padded FFT); used for the coarse search.
struct Spectrum {
    std::vector<float> magnitude;
    double binHz;

    // Largest magnitude within a relative tolerance of hz.
    double peakNear(double hz, double tolerance) const {
        long lo = static_cast<long>(std::floor(hz * (1.0 - tolerance) / binHz));
        long hi = static_cast<long>(std::ceil(hz * (1.0 + tolerance) / binHz));
        lo = std::max(lo, 0L);
        hi = std::min(hi, static_cast<long>(magnitude.size()) - 1);
        double best = 0.0;
        for (long i = lo; i <= hi; ++i)
            best = std::max(best, static_cast<double>(magnitude[i]));
        return best;
    }
};

Spectrum envelopeSpectrum(const std::vector<double> &env, double rate) {
    size_t m = 1;
    while (m < 4 * env.size())
        m <<= 1;
    FftwFloatBuffer in(m);
    FftwComplexBuffer out(m / 2 + 1);
    std::fill(in.data, in.data + m, 0.0f);
    for (size_t i = 0; i < env.size(); ++i)
        in.data[i] = static_cast<float>(env[i]);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(static_cast<int>(m), in.data, out.data, FFTW_ESTIMATE);
    fftwf_execute(plan);
    fftwf_destroy_plan(plan);
    Spectrum s;
    s.binHz = rate / static_cast<double>(m);
    s.magnitude.resize(m / 2 + 1);
    for (size_t i = 0; i <= m / 2; ++i)
        s.magnitude[i] = std::hypot(out.data[i][0], out.data[i][1]);
    return s;
}

constexpr double harmonicWeight[] = {1.0, 1.0, 0.5, 1.0};
constexpr int harmonicCount = 4;

double coarseSalience(const Spectrum &spectrum, double bpm, double tolerance) {
    double sum = 0.0;
    for (int h = 1; h <= harmonicCount; ++h)
        sum += harmonicWeight[h - 1] * spectrum.peakNear(h * bpm / 60.0, tolerance);
    return sum;
}

// The exact harmonic sum at one tempo: |sum_k e[k] exp(-2 pi i h f t_k)| for
// harmonics 1, 2 and 4, computed by rotating phasors (no trig per sample).
double fineSalience(const std::vector<double> &env, double rate, double bpm) {
    constexpr int harmonics[] = {1, 2, 4};
    double sum = 0.0;
    for (const int h : harmonics) {
        const double step = -2.0 * std::numbers::pi * h * bpm / 60.0 / rate;
        const std::complex<double> rotate(std::cos(step), std::sin(step));
        std::complex<double> phasor(1.0, 0.0), acc(0.0, 0.0);
        for (size_t k = 0; k < env.size(); ++k) {
            acc += env[k] * phasor;
            phasor *= rotate;
            if ((k & 1023) == 1023)
                phasor /= std::abs(phasor); // keep the phasor on the unit circle
        }
        sum += std::abs(acc);
    }
    return sum;
}

} // namespace

double TempoDetector::finish() {
    State &s = *state_;
    const double seconds = static_cast<double>(s.inputSamples) / s.sampleRate;
    if (seconds < minSeconds || s.flux.size() < 16)
        return 0.0;
    const double rate = s.envelopeRate;
    const std::vector<double> env = detrend(s.flux, rate);
    double energy = 0.0;
    for (const double v : env)
        energy += v;
    if (!(energy > 1e-6))
        return 0.0;

    // Coarse search on a log grid of 0.2 % steps.
    const Spectrum spectrum = envelopeSpectrum(env, rate);
    constexpr double gridStep = 0.002;
    const int points = static_cast<int>(std::log(maxBpm / minBpm) / gridStep) + 1;
    std::vector<double> bpmAt(points), salience(points);
    for (int i = 0; i < points; ++i) {
        bpmAt[i] = minBpm * std::exp(gridStep * i);
        salience[i] = coarseSalience(spectrum, bpmAt[i], gridStep);
    }
    std::vector<double> sorted(salience);
    std::nth_element(sorted.begin(), sorted.begin() + points / 2, sorted.end());
    const double median = sorted[points / 2];

    // Tempo prior: log-normal around the typical chart tempo.
    constexpr double priorCentre = 140.0, priorSigmaOctaves = 0.75;
    int best = -1;
    double bestScore = 0.0;
    for (int i = 1; i + 1 < points; ++i) {
        if (salience[i] < salience[i - 1] || salience[i] < salience[i + 1])
            continue;
        const double octaves = std::log2(bpmAt[i] / priorCentre);
        const double score =
            salience[i] * std::exp(-0.5 * octaves * octaves / (priorSigmaOctaves * priorSigmaOctaves));
        if (score > bestScore) {
            bestScore = score;
            best = i;
        }
    }
    if (best < 0 || !(salience[best] > 2.0 * median))
        return 0.0;

    // Fine search: grid over +-0.4 %, then golden-section refinement.
    const double coarse = bpmAt[best];
    const double width = 60.0 / (4.0 * seconds); // main lobe of the 4th harmonic, in BPM
    const double step = std::max(width / 4.0, 1e-4 * coarse);
    double bestBpm = coarse, bestFine = -1.0;
    for (double b = coarse * 0.996; b <= coarse * 1.004; b += step) {
        const double v = fineSalience(env, rate, b);
        if (v > bestFine) {
            bestFine = v;
            bestBpm = b;
        }
    }
    double lo = bestBpm - step, hi = bestBpm + step;
    constexpr double golden = 0.6180339887498949;
    double x1 = hi - golden * (hi - lo), x2 = lo + golden * (hi - lo);
    double f1 = fineSalience(env, rate, x1), f2 = fineSalience(env, rate, x2);
    while (hi - lo > 1e-4) {
        if (f1 > f2) {
            hi = x2;
            x2 = x1;
            f2 = f1;
            x1 = hi - golden * (hi - lo);
            f1 = fineSalience(env, rate, x1);
        } else {
            lo = x1;
            x1 = x2;
            f1 = f2;
            x2 = lo + golden * (hi - lo);
            f2 = fineSalience(env, rate, x2);
        }
    }
    const double result = 0.5 * (lo + hi);
    return std::isfinite(result) ? result : 0.0;
}

double detectTempo(std::span<const float> mono, int sampleRate) {
    TempoDetector detector(sampleRate);
    detector.addSamples(mono);
    return detector.finish();
}

} // namespace stepchart
