// Whole-song periodicity of an onset envelope. A song with a steady tempo is
// a long, nearly periodic pulse train, so its Fourier transform over the
// whole song has sharp lines at the beat frequency and its multiples; the
// longer the song, the sharper the lines, which is what makes the final
// tempo precise to a few thousandths of a beat per minute.
#include "audio/tempo/tempo_periodicity.h"

#include "audio/tempo/tempo_fftw.h"
#include "audio/tempo/tempo_level_model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <string_view>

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
// A pulse is found when one of its candidate levels repeats: its
// autocorrelation at the first four multiples of the period stands above the
// troughs half a period away by minRepetition (a raw autocorrelation would
// also count a slow swell of loudness, which raises every short lag alike:
// noise swelling over 14 s reached 0.17 at any tempo). Or when a level's
// lines stand above a pulse-less envelope's (lineSignificance) by more than
// chance reaches over the whole search: a soft or loosely played song (solo
// piano, brushed jazz) shows its beat there long before its beats correlate.
// The repetition threshold sits above the highest of 16 seeds of white,
// pink, brown, wobbling, swelling and crackling noise, rain, random bursts
// 50-550 ms apart and a drone, 4 s to 3 minutes long (up to 0.17 at 4 s, 0.13
// at 10 s and 0.07 from 20 s); its chance level falls with the square root of
// the length. The line threshold sits above steady sound only: of 52 seeds of
// white, pink, brown, swelling and crackling noise, 10 s to 2 minutes long,
// the highest lines reached 16.1, at any length. Random bursts reach 24 at
// 10 s and 28 at 2 minutes and may get a tempo: a soft song (a slow piano
// ballad, a string quartet) whose lines stand at 20 to 27 is music, and an
// empty chart for it is the worse mistake.
double minRepetition(double seconds) { return 0.14 * std::sqrt(std::max(1.0, 10.0 / seconds)); }
double minLineSignificance(double) { return 20.0; }
// Relative drop of the fine salience that a whole-number tempo may show
// against the peak and still be preferred: about a quarter of the line
// width, so within a few hundredths of a BPM on a song of a few minutes.
// Charted whole-number songs peak up to 6 % below their number (their
// harmonics' lines disagree by that much: a mix of parts, a slight drift);
// a fractional chart that close to a whole number (147.97, 163.971) is
// charted within 0.03 BPM of it either way. Half numbers are rarer, and
// keep the narrower margin that a short clip at 128.37 or 97.4 stays off.
constexpr double wholeSnapMargin = 0.07;
constexpr double halfSnapMargin = 0.02;
// The candidate beat levels, as multiples of the pulse the coarse search
// finds: its octaves, and the 3:2 and 4:3 relations a swung or triplet
// groove confuses.
constexpr std::array<double, 9> levelFactors = {1.0 / 3.0, 0.5, 2.0 / 3.0, 0.75, 1.0,
                                                4.0 / 3.0, 1.5, 2.0,       3.0};
// Floors under the line strengths before their logarithm: a missing line
// counts as weak, not as minus infinity.
constexpr double lineFloor = 1e-3;
constexpr double bandLineFloor = 0.02;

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

// Distinct onsets: peaks of the detrended envelope (highest within +-2 hops,
// 23 ms) that reach a third of its 95th percentile, so that how busy a song
// is does not depend on its loudness.
double countOnsets(const std::vector<double> &env) {
    if (env.size() < 5)
        return 0.0;
    std::vector<double> sorted(env);
    const size_t at = sorted.size() * 95 / 100;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at),
                     sorted.end());
    const double threshold = sorted[at] / 3.0;
    if (!(threshold > 0.0))
        return 0.0;
    size_t count = 0;
    for (size_t i = 2; i + 2 < env.size(); ++i) {
        const double v = env[i];
        if (v >= threshold && v > env[i - 1] && v > env[i - 2] && v >= env[i + 1] &&
            v >= env[i + 2])
            ++count;
    }
    return static_cast<double>(count);
}

// How much the harmony changes at each block of the pitch-class profile: one
// minus the cosine between the profile of the blocks just before and just
// after it (about 0.37 s each, long enough that a melody's notes blur into
// the chord they belong to). Near 0 within a chord, up to 1 where it changes;
// the mean is removed, so only where the changes fall counts.
std::vector<double> harmonyChange(std::span<const float> chroma) {
    constexpr size_t side = 8;
    const size_t blocks = chroma.size() / chromaBins;
    std::vector<double> change(blocks, 0.0);
    if (blocks < 2 * side + 1)
        return change;
    // Each block's profile to unit length, so loudness does not count.
    std::vector<double> unit(blocks * chromaBins, 0.0);
    for (size_t b = 0; b < blocks; ++b) {
        double norm = 0.0;
        for (int k = 0; k < chromaBins; ++k)
            norm += static_cast<double>(chroma[b * chromaBins + k]) * chroma[b * chromaBins + k];
        if (norm > 1e-12)
            for (int k = 0; k < chromaBins; ++k)
                unit[b * chromaBins + k] = chroma[b * chromaBins + k] / std::sqrt(norm);
    }
    std::array<double, chromaBins> before{}, after{};
    for (size_t b = 0; b < side; ++b)
        for (int k = 0; k < chromaBins; ++k) {
            before[k] += unit[b * chromaBins + k];
            after[k] += unit[(b + side) * chromaBins + k];
        }
    // Sliding sums: before covers [b - side, b), after [b, b + side).
    for (size_t b = side; b + side <= blocks; ++b) {
        double dot = 0.0, nb = 0.0, na = 0.0;
        for (int k = 0; k < chromaBins; ++k) {
            dot += before[k] * after[k];
            nb += before[k] * before[k];
            na += after[k] * after[k];
        }
        change[b] = nb > 1e-12 && na > 1e-12 ? 1.0 - dot / std::sqrt(nb * na) : 0.0;
        if (b + side == blocks)
            break;
        for (int k = 0; k < chromaBins; ++k) {
            before[k] += unit[b * chromaBins + k] - unit[(b - side) * chromaBins + k];
            after[k] += unit[(b + side) * chromaBins + k] - unit[b * chromaBins + k];
        }
    }
    return change;
}

} // namespace

OnsetPeriodicity::OnsetPeriodicity(std::span<const float> flux, double rate,
                                   std::span<const float> highFlux, std::span<const float> lowFlux,
                                   std::span<const float> chroma)
    : env_(detrend(flux, rate)), rate_(rate), seconds_(static_cast<double>(flux.size()) / rate) {
    double energy = 0.0;
    for (const double v : env_)
        energy += v;
    envSum_ = energy;
    // A band's part of the flux, when given: detrended like the whole.
    const auto bandPart = [&](std::span<const float> part, std::vector<double> &out, double &sum,
                              double &spread) {
        if (part.size() != flux.size())
            return;
        out = detrend(part, rate);
        for (const double v : out)
            sum += v;
        const double mean = sum / static_cast<double>(out.size());
        for (const double v : out)
            spread += (v - mean) * (v - mean);
    };
    bandPart(highFlux, high_, highSum_, highSpread_);
    bandPart(lowFlux, low_, lowSum_, lowSpread_);
    if (lowFlux.size() == flux.size()) {
        std::vector<float> upper(flux.size());
        for (size_t i = 0; i < flux.size(); ++i)
            upper[i] = std::max(0.0f, flux[i] - lowFlux[i]);
        double spread = 0.0;
        bandPart(upper, upper_, upperSum_, spread);
    }
    harmony_ = harmonyChange(chroma);
    if (!harmony_.empty()) {
        double mean = 0.0;
        for (const double v : harmony_)
            mean += v;
        harmonySum_ = mean;
        mean /= static_cast<double>(harmony_.size());
        for (double &v : harmony_)
            v -= mean;
    }
    hasOnsets_ = energy > 1e-6;
    if (!hasOnsets_)
        return;
    onsetsPerSecond_ = countOnsets(env_) / seconds_;
    highOnsetsPerSecond_ = high_.empty() ? 0.0 : countOnsets(high_) / seconds_;
    lowOnsetsPerSecond_ = low_.empty() ? 0.0 : countOnsets(low_) / seconds_;
    // Zero-padded to four times the length: bins a quarter of a line width
    // apart, so the coarse search loses little between bins. Past about 50
    // minutes the lines are far narrower than the search's tolerance, so the
    // padding shrinks to what keeps the autocorrelation free of wrap-around,
    // and memory stays a few bytes per hop.
    // Lags up to 12 s, and at most half the envelope: a lag with fewer
    // products than that is mostly chance in a short clip.
    const size_t lags = std::min(env_.size() / 2, static_cast<size_t>(12.0 * rate) + 2);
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
    for (const double v : env_)
        envSpread_ += (v - mean) * (v - mean);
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
    // The same power below the highest line a beat reads, for the test that
    // a level repeats (the inverse transform overwrites its input).
    FftwComplexBuffer slow(m / 2 + 1);
    for (size_t i = 0; i <= m / 2; ++i) {
        slow.data[i][0] = i < usedBins ? out.data[i][0] : 0.0f;
        slow.data[i][1] = 0.0f;
    }
    FftwPlan(static_cast<int>(m), out.data, in.data).execute();
    // Unbiased: each lag divided by the number of products it sums.
    const double n = static_cast<double>(env_.size());
    const auto unbiased = [&](std::vector<double> &acf) {
        acf.resize(lags);
        const double zero = in.data[0] > 0 ? in.data[0] : 1.0;
        for (size_t i = 0; i < lags; ++i)
            acf[i] = in.data[i] / zero * n / (n - static_cast<double>(i));
    };
    unbiased(acf_);
    FftwPlan(static_cast<int>(m), slow.data, in.data).execute();
    unbiased(slowAcf_);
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

namespace {

double interpolatedLag(const std::vector<double> &acf, double at) {
    if (at < 0 || at + 1 >= static_cast<double>(acf.size()))
        return 0.0;
    const size_t i = static_cast<size_t>(at);
    const double frac = at - static_cast<double>(i);
    return acf[i] * (1.0 - frac) + acf[i + 1] * frac;
}

} // namespace

double OnsetPeriodicity::autocorrelation(double lagSeconds) const {
    return interpolatedLag(acf_, lagSeconds * rate_);
}

namespace {

// |sum e[k] exp(-2 pi i hz k / rate)|, in blocks: a block is a dot product
// with one table of phasors, which independent partial sums keep the CPU's
// pipelines full on, then turned by the block's own phase. The fine search
// calls this a few hundred times over the whole song.
std::complex<double> coherentSum(const std::vector<double> &e, double hz, double rate) {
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
        const std::complex<double> sum((re[0] + re[1]) + (re[2] + re[3]),
                                       (im[0] + im[1]) + (im[2] + im[3]));
        acc += sum * std::polar(1.0, step * static_cast<double>(start));
    }
    return acc;
}

double coherentMagnitude(const std::vector<double> &e, double hz, double rate) {
    const std::complex<double> acc = coherentSum(e, hz, rate);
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

const std::vector<double> &OnsetPeriodicity::bandEnvelope(Band band) const {
    switch (band) {
    case Band::high:
        return high_;
    case Band::low:
        return low_;
    case Band::upper:
        return upper_;
    case Band::harmony:
        return harmony_;
    case Band::all:
        break;
    }
    return env_;
}

double OnsetPeriodicity::bandSum(Band band) const {
    switch (band) {
    case Band::high:
        return highSum_;
    case Band::low:
        return lowSum_;
    case Band::upper:
        return upperSum_;
    case Band::harmony:
        return harmonySum_;
    case Band::all:
        break;
    }
    return envSum_;
}

double OnsetPeriodicity::lineStrength(double hz, Band band) const {
    const double sum = bandSum(band);
    const double rate = band == Band::harmony ? rate_ / chromaHops : rate_;
    return sum > 1e-9 ? coherentMagnitude(bandEnvelope(band), hz, rate) / sum : 0.0;
}

double OnsetPeriodicity::kickSnare(double bpm) const {
    if (!(lowSum_ > 1e-9) || !(upperSum_ > 1e-9))
        return 0.0;
    // The two bands' lines at half the beat frequency (one cycle per two
    // beats): in opposite phase when they take turns.
    const double hz = bpm / 120.0;
    const std::complex<double> low = coherentSum(low_, hz, rate_) / lowSum_;
    const std::complex<double> upper = coherentSum(upper_, hz, rate_) / upperSum_;
    const double strength = std::sqrt(std::sqrt(std::norm(low) * std::norm(upper)));
    if (!(strength > 0.0))
        return 0.0;
    return -(low * std::conj(upper)).real() / strength;
}

double OnsetPeriodicity::bandAutocorrelation(Band band, double lagSeconds) const {
    const std::vector<double> &e = band == Band::high ? high_ : low_;
    const double sum = band == Band::high ? highSum_ : lowSum_;
    const double zero = band == Band::high ? highSpread_ : lowSpread_;
    const double at = lagSeconds * rate_;
    const size_t n = e.size();
    if (!(sum > 1e-9) || !(zero > 0.0) || at < 0 || at + 2 >= static_cast<double>(n))
        return 0.0;
    const double mean = sum / static_cast<double>(n);
    const auto atLag = [&](size_t lag) {
        double acc = 0.0;
        for (size_t i = 0; i + lag < n; ++i)
            acc += (e[i] - mean) * (e[i + lag] - mean);
        return acc / zero * static_cast<double>(n) / static_cast<double>(n - lag);
    };
    const size_t i = static_cast<size_t>(at);
    const double frac = at - static_cast<double>(i);
    return atLag(i) * (1.0 - frac) + atLag(i + 1) * frac;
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
    // the tempo a chart counts as its beat, finds the pulse; the level
    // choice then picks among its octaves and 3:2 relations.
    constexpr double gridStep = 0.002; // 0.2 % per grid point
    const int points = static_cast<int>(std::log(maxBpm / minBpm) / gridStep) + 1;
    double bestScore = 0.0, bestBpm = 0.0;
    for (int i = 0; i < points; ++i) {
        const double bpm = minBpm * std::exp(gridStep * i);
        const double hz = bpm / 60.0;
        const double spectral = magnitudeNear(hz, gridStep) +
                                0.5 * magnitudeNear(2 * hz, gridStep) +
                                0.25 * magnitudeNear(4 * hz, gridStep);
        const double octaves = std::log2(bpm / priorCentreBpm);
        const double prior =
            std::exp(-0.5 * octaves * octaves / (priorSigmaOctaves * priorSigmaOctaves));
        const double score = std::sqrt(spectral * periodicity(bpm)) * prior;
        if (score > bestScore) {
            bestScore = score;
            bestBpm = bpm;
        }
    }
    return bestBpm;
}

static_assert(levelWeights.size() == levelFeatureCount);

namespace {

// The features a candidate's score or the rules after it read: those with a
// weight, the likeness share (the floor under a beat) and the kick and
// backbeat of the four-on-the-floor rule.
constexpr std::array<bool, levelFeatureCount> readFeatures() {
    std::array<bool, levelFeatureCount> read{};
    for (std::size_t i = 0; i < levelFeatureCount; ++i)
        read[i] = levelWeights[i] != 0.0;
    read[likenessShareFeature] = read[lowLikeFeature] = read[highBackbeatFeature] = true;
    return read;
}
constexpr std::array<bool, levelFeatureCount> levelFeatureRead = readFeatures();

} // namespace

bool levelChoiceReadsHarmony() {
    static_assert(std::string_view(levelFeatureNames[harmonyBarFeature]) == "harmonyBar" &&
                  std::string_view(levelFeatureNames[harmonyBarFeature + 2]) == "harmonyBeat");
    return levelFeatureRead[harmonyBarFeature] || levelFeatureRead[harmonyBarFeature + 1] ||
           levelFeatureRead[harmonyBarFeature + 2];
}

double OnsetPeriodicity::lineSignificance(double bpm) const {
    if (!(envSpread_ > 0.0))
        return 0.0;
    double sum = 0.0;
    for (const int h : {1, 2, 4}) {
        const double m = coherentMagnitude(env_, h * bpm / 60.0, rate_);
        sum += m * m;
    }
    return sum / envSpread_;
}

double OnsetPeriodicity::repetition(double bpm) const {
    const double period = 60.0 / bpm * rate_;
    const auto over = [&](const std::vector<double> &acf) {
        double sum = 0.0;
        for (int k = 1; k <= 4; ++k)
            sum +=
                interpolatedLag(acf, k * period) - 0.5 * (interpolatedLag(acf, (k - 0.5) * period) +
                                                          interpolatedLag(acf, (k + 0.5) * period));
        return sum / 4.0;
    };
    return std::min(over(acf_), over(slowAcf_));
}

double OnsetPeriodicity::periodicity(double bpm) const {
    const double period = 60.0 / bpm;
    double sum = 0.0;
    for (int k = 1; k <= 4; ++k)
        sum += std::max(0.0, autocorrelation(k * period));
    return sum / 4.0;
}

std::vector<LevelCandidate> OnsetPeriodicity::levelCandidates(double refined,
                                                              bool allFeatures) const {
    // A chart's author counts as the beat the level whose beats and
    // subdivisions the music plays, whose beats sound alike, that the kick
    // plays and the hats and snare subdivide, and whose tempo suits how busy
    // the song is. Each candidate is described by those observations and
    // scored by the fitted weights of tempo_level_model.h. Line strengths
    // enter as logarithms and repetition as a share of the best candidate's,
    // so only how the levels compare counts, never the song's loudness or
    // how clean its pulse is (which a click track has far more of than any
    // song the weights were fitted on).
    struct Raw {
        double bpm, factor, likeness, periodicity;
    };
    std::vector<Raw> raws;
    double bestLikeness = 0.0, bestPeriodicity = 0.0;
    for (const double factor : levelFactors) {
        const double bpm = refined * factor;
        if (bpm < minBpm || bpm > maxBpm)
            continue;
        const Raw raw{bpm, factor, std::max(0.0, autocorrelation(60.0 / bpm)), periodicity(bpm)};
        bestLikeness = std::max(bestLikeness, raw.likeness);
        bestPeriodicity = std::max(bestPeriodicity, raw.periodicity);
        raws.push_back(raw);
    }
    std::vector<LevelCandidate> out;
    // Noise and sound without repeating events show neither at any level.
    // The cheap test first; the lines of the other levels only when the
    // pulse's own fall short.
    const auto isPulse = [&] {
        for (const Raw &r : raws)
            if (repetition(r.bpm) >= minRepetition(seconds_))
                return true;
        if (lineSignificance(refined) >= minLineSignificance(seconds_))
            return true;
        for (const Raw &r : raws)
            if (r.factor != 1.0 && lineSignificance(r.bpm) >= minLineSignificance(seconds_))
                return true;
        return false;
    };
    if (!isPulse())
        return out;
    const auto share = [](double v, double best) { return best > 0.0 ? v / best : 0.0; };
    const auto logLine = [&](double hz, Band band) {
        return std::log(lineStrength(hz, band) + (band == Band::all ? lineFloor : bandLineFloor));
    };
    for (const Raw &r : raws) {
        const double hz = r.bpm / 60.0;
        const double octave = std::log2(r.bpm / priorCentreBpm);
        const double perBeat = std::log2(std::max(onsetsPerSecond_, 0.05) / hz);
        const double pulseOctaves = std::log2(r.factor);
        // Only the features the score or the rules read are computed, unless
        // all are asked for: most are passes over the whole song.
        LevelCandidate c{r.bpm, r.factor, {}, 0.0};
        const auto feature = [&](std::size_t i, auto compute) {
            c.features[i] = allFeatures || levelFeatureRead[i] ? compute() : 0.0;
        };
        // Read for two features (the spectral sum and their own): one pass each.
        const bool lines = allFeatures || levelFeatureRead[3] || levelFeatureRead[4] ||
                           levelFeatureRead[5] || levelFeatureRead[15];
        const double beatLine = lines ? lineStrength(hz) : 0.0,
                     halfLine = lines ? lineStrength(2 * hz) : 0.0,
                     quarterLine = lines ? lineStrength(4 * hz) : 0.0;
        feature(0, [&] { return octave; });
        feature(1, [&] { return octave * octave; });
        feature(2, [&] { return perBeat * perBeat; });
        feature(3, [&] { return std::log(beatLine + lineFloor); });
        feature(4, [&] { return std::log(halfLine + lineFloor); });
        feature(5, [&] { return std::log(quarterLine + lineFloor); });
        feature(6, [&] { return logLine(hz / 2, Band::all); });
        feature(7, [&] { return logLine(hz, Band::high); });
        feature(8, [&] { return logLine(2 * hz, Band::high); });
        feature(9, [&] { return logLine(hz, Band::low); });
        feature(10, [&] { return logLine(2 * hz, Band::low); });
        feature(11, [&] { return share(r.likeness, bestLikeness); });
        feature(12, [&] { return share(r.periodicity, bestPeriodicity); });
        feature(13, [&] { return r.factor == 1.0 ? 1.0 : 0.0; });
        feature(14, [&] { return pulseOctaves == std::round(pulseOctaves) ? 0.0 : 1.0; });
        feature(15, [&] {
            return std::log(beatLine + 0.5 * halfLine + 0.25 * quarterLine + lineFloor);
        });
        feature(16, [&] { return logLine(hz / 2, Band::low); });
        // The kick repeating at every beat; the high band repeating at two
        // beats more than at one (a snare or clap on two and four: the
        // backbeat).
        feature(17, [&] { return bandAutocorrelation(Band::low, 60.0 / r.bpm); });
        feature(18, [&] {
            return bandAutocorrelation(Band::high, 120.0 / r.bpm) -
                   bandAutocorrelation(Band::high, 60.0 / r.bpm);
        });
        // What repeats at the bar of this level and not at its beat: the
        // kick and the snare taking turns, the harmony changing every four,
        // every two beats or on each beat, the kick and bass at four beats.
        feature(19, [&] { return kickSnare(r.bpm); });
        feature(harmonyBarFeature, [&] { return logLine(hz / 4, Band::harmony); });
        feature(harmonyBarFeature + 1, [&] { return logLine(hz / 2, Band::harmony); });
        feature(harmonyBarFeature + 2, [&] { return logLine(hz, Band::harmony); });
        feature(23, [&] { return logLine(hz / 4, Band::low); });
        // How busy the song and its bands are, against the level's octave:
        // a busy song counts a faster beat (log2 of onsets per second, from
        // two a second).
        const auto busy = [&](double perSecond) {
            return octave * std::log2(std::max(perSecond, 0.05) / 2.0);
        };
        feature(24, [&] { return busy(onsetsPerSecond_); });
        feature(25, [&] { return busy(highOnsetsPerSecond_); });
        feature(26, [&] { return busy(lowOnsetsPerSecond_); });
        double score = 0.0;
        for (size_t i = 0; i < levelWeights.size(); ++i)
            score += levelWeights[i] * c.features[i];
        // A level whose "beats" alternate between unlike sounds is no beat.
        c.score = c.features[likenessShareFeature] < minLikenessShare ? -1e300 : score;
        out.push_back(c);
    }
    return out;
}

double OnsetPeriodicity::estimate() const {
    const double coarse = coarseTempo();
    if (coarse <= 0.0)
        return 0.0;
    const double refined = refine(coarse, 0.004);
    const std::vector<LevelCandidate> candidates = levelCandidates(refined);
    if (candidates.empty())
        return 0.0;
    const LevelCandidate *chosen = &candidates.front();
    for (const LevelCandidate &c : candidates)
        if (c.score > chosen->score)
            chosen = &c;
    // Four on the floor at a slow tempo: the hats on the half-beats make the
    // double level look like the beat, but there the kick falls on every
    // other beat only and nothing plays a backbeat (a rock beat's kick also
    // alternates, under a snare on two and four). The kick's level is the
    // beat.
    for (const LevelCandidate &half : candidates)
        if (half.factor == chosen->factor / 2 && half.score > -1e300 &&
            chosen->features[lowLikeFeature] < fourOnTheFloor.maxFastKickLikeness &&
            half.features[lowLikeFeature] > fourOnTheFloor.minSlowKickLikeness &&
            chosen->features[highBackbeatFeature] < fourOnTheFloor.maxFastBackbeat) {
            chosen = &half;
            break;
        }
    // A level in 3:2 or 4:3 to the pulse shares few of its lines, so its
    // period is refined again on its own beat, half-beat and quarter-beat;
    // an octave of the pulse shares them all and keeps the pulse's precision.
    double base = refined, factor = chosen->factor;
    if (std::log2(factor) != std::round(std::log2(factor))) {
        base = refine(chosen->bpm, 0.002);
        factor = 1.0;
    }
    const double bpm = base * factor;
    // Most songs are produced at a whole-number tempo, a few at a half: keep
    // the round value when the song can hardly tell it from the peak (judged
    // at the level the period was refined at).
    const double peak = fineSalience(base);
    const std::array<std::array<double, 2>, 2> rounds = {
        {{std::round(bpm), wholeSnapMargin}, {std::round(2.0 * bpm) / 2.0, halfSnapMargin}}};
    for (const auto &[round, margin] : rounds)
        if (fineSalience(round / factor) >= (1.0 - margin) * peak)
            return round;
    return bpm;
}

} // namespace stepchart
