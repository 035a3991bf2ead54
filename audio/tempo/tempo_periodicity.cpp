// Whole-song periodicity of an onset envelope. A song with a steady tempo is
// a long, nearly periodic pulse train, so its Fourier transform over the
// whole song has sharp lines at the beat frequency and its multiples; the
// longer the song, the sharper the lines, which is what makes the final
// tempo precise to a few thousandths of a beat per minute.
#include "audio/tempo/tempo_periodicity.h"

#include "audio/tempo/tempo_fftw.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>

namespace stepchart {

namespace {

// Range of the coarse search, and the prior over it (log-normal in
// tempo). The corpus of charted songs spans 64-240 BPM with a median near
// 140; the centre and width were set where the octave choice was best on it.
constexpr double minBpm = 50.0;
constexpr double maxBpm = 300.0;
constexpr double priorCentreBpm = 130.0;
constexpr double priorSigmaOctaves = 0.6;
// Highest frequency the spectral searches read: the fourth harmonic of the
// fastest tempo, plus margin for their tolerance.
constexpr double maxLineHz = 4.0 * maxBpm / 60.0 * 1.1;
// Largest zero-padded FFT (in samples) before padding is cut back.
constexpr size_t maxPaddedLength = size_t{1} << 20;
// Mean autocorrelation over the first four periods below which there is no
// pulse to speak of: noise, even with a slow loudness wobble, stays under
// 0.09, and the weakest song of the corpus has 0.17.
constexpr double minPeriodicity = 0.12;
// Relative drop of the fine salience that a whole-number tempo may show
// against the peak and still be preferred: a small fraction of the line
// width, well below the drop at the corpus's fractional tempos nearest to a
// whole number (3.8 % for 163.971 over 173 s).
constexpr double snapMargin = 0.02;
// The level choice among T/2, T and 2T (see chooseLevel): weights of the
// log features and of the squared octave distance from priorCentreBpm, set
// in the middle of the range where the corpus's level choice was best.
constexpr double levelSpectralWeight = 0.7;
constexpr double levelHatsWeight = 0.8;
constexpr double levelOctaveWeight = 3.0;
// A level whose envelope at one beat's lag correlates less than this share
// of the best candidate's is no beat: its beats do not sound alike.
constexpr double minBeatLikeness = 0.2;

// The rises above the local average are the events that carry the beat; the
// slowly varying part (loudness, density) is removed.
std::vector<double> detrend(std::span<const float> flux, double rate) {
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

} // namespace

OnsetPeriodicity::OnsetPeriodicity(std::span<const float> flux, double rate,
                                   std::span<const float> highFlux)
    : env_(detrend(flux, rate)), rate_(rate), seconds_(static_cast<double>(flux.size()) / rate) {
    double energy = 0.0;
    for (const double v : env_)
        energy += v;
    envSum_ = energy;
    if (highFlux.size() == flux.size()) {
        high_ = detrend(highFlux, rate);
        for (const double v : high_)
            highSum_ += v;
    }
    hasOnsets_ = energy > 1e-6;
    if (!hasOnsets_)
        return;
    // Zero-padded to four times the length: bins a quarter of a line width
    // apart, so the coarse search loses little between bins. Past about 50
    // minutes the lines are far narrower than the search's tolerance, so the
    // padding shrinks to what keeps the autocorrelation free of wrap-around,
    // and memory stays a few bytes per hop.
    const size_t lags = std::min(env_.size(), static_cast<size_t>(12.0 * rate) + 2);
    size_t m = 1;
    while (m < 4 * env_.size())
        m <<= 1;
    if (m > maxPaddedLength) {
        m = 1;
        while (m < env_.size() + lags)
            m <<= 1;
    }
    FftwFloatBuffer in(m);
    FftwComplexBuffer out(m / 2 + 1);
    // Without its mean the envelope's autocorrelation is near 0 for noise
    // and near 1 at the period of a steady pulse.
    const double mean = energy / static_cast<double>(env_.size());
    std::fill(in.data, in.data + m, 0.0f);
    for (size_t i = 0; i < env_.size(); ++i)
        in.data[i] = static_cast<float>(env_[i] - mean);
    FftwPlan(static_cast<int>(m), in.data, out.data).execute();
    binHz_ = rate / static_cast<double>(m);
    // Only the bins the searches read are kept: up to the fourth harmonic of
    // the fastest tempo, with room for the tolerance.
    const size_t usedBins = std::min(m / 2 + 1, static_cast<size_t>(maxLineHz / binHz_) + 2);
    magnitude_.resize(usedBins);
    for (size_t i = 0; i <= m / 2; ++i) {
        const float re = out.data[i][0], im = out.data[i][1];
        if (i < usedBins)
            magnitude_[i] = std::sqrt(re * re + im * im);
        out.data[i][0] = re * re + im * im; // power, for the autocorrelation
        out.data[i][1] = 0.0f;
    }
    FftwPlan(static_cast<int>(m), out.data, in.data).execute();
    acf_.resize(lags);
    const double zero = in.data[0] > 0 ? in.data[0] : 1.0;
    // Unbiased: each lag divided by the number of products it sums.
    const double n = static_cast<double>(env_.size());
    for (size_t i = 0; i < lags; ++i)
        acf_[i] = in.data[i] / zero * n / (n - static_cast<double>(i));
}

double OnsetPeriodicity::magnitudeNear(double hz, double tolerance) const {
    long lo = static_cast<long>(std::floor(hz * (1.0 - tolerance) / binHz_));
    long hi = static_cast<long>(std::ceil(hz * (1.0 + tolerance) / binHz_));
    lo = std::max(lo, 0L);
    hi = std::min(hi, static_cast<long>(magnitude_.size()) - 1);
    double best = 0.0;
    for (long i = lo; i <= hi; ++i)
        best = std::max(best, static_cast<double>(magnitude_[i]));
    return best;
}

double OnsetPeriodicity::coarseSalience(double bpm, double tolerance) const {
    constexpr double weight[] = {1.0, 1.0, 0.5, 1.0};
    double sum = 0.0;
    for (int h = 1; h <= 4; ++h)
        sum += weight[h - 1] * magnitudeNear(h * bpm / 60.0, tolerance);
    return sum;
}

double OnsetPeriodicity::autocorrelation(double lagSeconds) const {
    const double at = lagSeconds * rate_;
    if (at < 0 || at + 1 >= static_cast<double>(acf_.size()))
        return 0.0;
    const size_t i = static_cast<size_t>(at);
    const double frac = at - static_cast<double>(i);
    return acf_[i] * (1.0 - frac) + acf_[i + 1] * frac;
}

namespace {

// |sum e[k] exp(-2 pi i hz k / rate)|, in blocks: a block is a dot product
// with one table of phasors, which independent partial sums keep the CPU's
// pipelines full on, then turned by the block's own phase. The fine search
// calls this a few hundred times over the whole song.
double coherentMagnitude(const std::vector<double> &e, double hz, double rate) {
    constexpr size_t block = 256;
    constexpr size_t lanes = 4; // summed pairwise below
    const double step = -2.0 * std::numbers::pi * hz / rate;
    std::array<double, block> cosine, sine;
    for (size_t j = 0; j < block; ++j) {
        cosine[j] = std::cos(step * static_cast<double>(j));
        sine[j] = std::sin(step * static_cast<double>(j));
    }
    std::complex<double> acc(0.0, 0.0);
    for (size_t start = 0; start < e.size(); start += block) {
        const size_t len = std::min(block, e.size() - start);
        const double *x = e.data() + start;
        std::array<double, lanes> re{}, im{};
        size_t j = 0;
        for (; j + lanes <= len; j += lanes)
            for (size_t l = 0; l < lanes; ++l) {
                re[l] += x[j + l] * cosine[j + l];
                im[l] += x[j + l] * sine[j + l];
            }
        for (; j < len; ++j) {
            re[0] += x[j] * cosine[j];
            im[0] += x[j] * sine[j];
        }
        const std::complex<double> sum((re[0] + re[1]) + (re[2] + re[3]), (im[0] + im[1]) + (im[2] + im[3]));
        acc += sum * std::polar(1.0, step * static_cast<double>(start));
    }
    // Not std::abs: on Windows that is the C runtime's cabs/_hypot, whose
    // last bit differs from glibc's; a square root IEEE rounds exactly.
    return std::sqrt(acc.real() * acc.real() + acc.imag() * acc.imag());
}

} // namespace

double OnsetPeriodicity::fineSalience(double bpm) const {
    constexpr int harmonics[] = {1, 2, 4};
    double sum = 0.0;
    for (const int h : harmonics)
        sum += coherentMagnitude(env_, h * bpm / 60.0, rate_);
    return sum;
}

double OnsetPeriodicity::lineStrength(double hz, bool high) const {
    const std::vector<double> &e = high ? high_ : env_;
    const double sum = high ? highSum_ : envSum_;
    return sum > 1e-9 ? coherentMagnitude(e, hz, rate_) / sum : 0.0;
}

double OnsetPeriodicity::chooseLevel(double bpm) const {
    // The coarse search finds the right pulse but often the wrong octave of
    // it. Each level is scored by how much of the envelope its beat and
    // subdivisions explain (the coarse search's spectral sum, exact now),
    // by how strongly the high bands (hats, snare) play its half-beats, which
    // marks a fast level whose off-beats are played, and by a narrower prior
    // in tempo. Levels whose beats do not repeat beat to beat are left out.
    struct Level {
        double bpm, likeness;
    };
    std::vector<Level> levels;
    double bestLikeness = 0.0;
    for (const double factor : {0.5, 1.0, 2.0}) {
        const double level = bpm * factor;
        if (level < minBpm || level > maxBpm)
            continue;
        const double likeness = std::max(0.0, autocorrelation(60.0 / level));
        levels.push_back({level, likeness});
        bestLikeness = std::max(bestLikeness, likeness);
    }
    double bestScore = -1e300, chosen = bpm;
    for (const Level &l : levels) {
        if (l.likeness < minBeatLikeness * bestLikeness)
            continue;
        const double hz = l.bpm / 60.0;
        const double spectral = lineStrength(hz) + 0.5 * lineStrength(2 * hz) + 0.25 * lineStrength(4 * hz);
        const double hats = lineStrength(2 * hz, true);
        const double octaves = std::log2(l.bpm / priorCentreBpm);
        const double score = levelSpectralWeight * std::log(spectral + 1e-3) +
                             levelHatsWeight * std::log(hats + 0.02) - levelOctaveWeight * octaves * octaves;
        if (score > bestScore) {
            bestScore = score;
            chosen = l.bpm;
        }
    }
    return chosen;
}

double OnsetPeriodicity::refine(double bpm, double span) const {
    // A grid a quarter of the 4th harmonic's line width apart finds the right
    // line; golden-section search then climbs it.
    const double width = 60.0 / (4.0 * seconds_);
    const double step = std::max(width / 4.0, 1e-4 * bpm);
    double bestBpm = bpm, bestValue = -1.0;
    for (double b = bpm * (1.0 - span); b <= bpm * (1.0 + span); b += step) {
        const double v = fineSalience(b);
        if (v > bestValue) {
            bestValue = v;
            bestBpm = b;
        }
    }
    double lo = bestBpm - step, hi = bestBpm + step;
    constexpr double golden = 0.6180339887498949;
    double x1 = hi - golden * (hi - lo), x2 = lo + golden * (hi - lo);
    double f1 = fineSalience(x1), f2 = fineSalience(x2);
    while (hi - lo > 1e-4) {
        if (f1 > f2) {
            hi = x2;
            x2 = x1;
            f2 = f1;
            x1 = hi - golden * (hi - lo);
            f1 = fineSalience(x1);
        } else {
            lo = x1;
            x1 = x2;
            f1 = f2;
            x2 = lo + golden * (hi - lo);
            f2 = fineSalience(x2);
        }
    }
    return 0.5 * (lo + hi);
}

double OnsetPeriodicity::coarseTempo() const {
    if (!hasOnsets_)
        return 0.0;
    // Two views of periodicity with opposite biases: the Fourier magnitude
    // at the beat frequency and its multiples grows with fast subdivisions,
    // the autocorrelation at whole multiples of the period grows with slow
    // metrical levels. Their geometric mean, times a log-normal prior over
    // the tempo a chart counts as its beat, picks the level.
    constexpr double gridStep = 0.002; // 0.2 % per grid point
    const int points = static_cast<int>(std::log(maxBpm / minBpm) / gridStep) + 1;
    double bestScore = 0.0, bestBpm = 0.0, bestPeriodicity = 0.0;
    for (int i = 0; i < points; ++i) {
        const double bpm = minBpm * std::exp(gridStep * i);
        const double hz = bpm / 60.0, period = 60.0 / bpm;
        const double spectral = magnitudeNear(hz, gridStep) + 0.5 * magnitudeNear(2 * hz, gridStep) +
                                0.25 * magnitudeNear(4 * hz, gridStep);
        double periodicity = 0.0;
        for (int k = 1; k <= 4; ++k)
            periodicity += std::max(0.0, autocorrelation(k * period)) / 4.0;
        const double octaves = std::log2(bpm / priorCentreBpm);
        const double prior = std::exp(-0.5 * octaves * octaves / (priorSigmaOctaves * priorSigmaOctaves));
        const double score = std::sqrt(spectral * periodicity) * prior;
        if (score > bestScore) {
            bestScore = score;
            bestBpm = bpm;
            bestPeriodicity = periodicity;
        }
    }
    // Noise and beatless sound repeat at no lag.
    return bestPeriodicity >= minPeriodicity ? bestBpm : 0.0;
}

double OnsetPeriodicity::estimate() const {
    const double coarse = coarseTempo();
    if (coarse <= 0.0)
        return 0.0;
    const double refined = refine(coarse, 0.004);
    const double bpm = chooseLevel(refined);
    // Most songs are produced at a whole-number tempo, a few at a half: keep
    // the round value when the song can hardly tell it from the peak (judged
    // at the level the period was refined at).
    const double factor = bpm / refined;
    const double peak = fineSalience(refined);
    for (const double round : {std::round(bpm), std::round(2.0 * bpm) / 2.0})
        if (fineSalience(round / factor) >= (1.0 - snapMargin) * peak)
            return round;
    return bpm;
}

} // namespace stepchart
