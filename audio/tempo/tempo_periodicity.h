// The periodicity half of the tempo detector: from an onset envelope (one
// value per hop, at an exact rate) to a tempo. Kept apart from the streaming
// front end so that the choice of tempo can be studied on stored envelopes,
// and so that the feature dump (bench/tempo_driver --features) computes the
// level choice's features with the very code the detector runs.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace stepchart {

// What the level choice knows of one candidate level of the pulse; the
// names in levelFeatureNames, in this order.
inline constexpr int levelFeatureCount = 27;
inline constexpr std::array<const char *, levelFeatureCount> levelFeatureNames = {
    "octave",
    "octaveSquared",
    "onsetsPerBeatSquared",
    "beatLine",
    "halfLine",
    "quarterLine",
    "barLine",
    "highBeat",
    "highHalf",
    "lowBeat",
    "lowHalf",
    "likenessShare",
    "periodicityShare",
    "isPulse",
    "nonBinary",
    "spectral",
    "lowBar",
    "lowLike",
    "highBackbeat",
    "kickSnare",
    "harmonyBar",
    "harmonyHalfBar",
    "harmonyBeat",
    "lowWholeBar",
    "octaveByOnsets",
    "octaveByHighOnsets",
    "octaveByLowOnsets"};
inline constexpr std::size_t likenessShareFeature = 11;
inline constexpr std::size_t lowLikeFeature = 17;
inline constexpr std::size_t highBackbeatFeature = 18;
inline constexpr std::size_t harmonyBarFeature = 20;

// Whether the level choice reads a harmony feature (one with a weight), so
// that the front end need keep the pitch-class profile only then.
bool levelChoiceReadsHarmony();

// The pitch-class profile the front end keeps for the harmony features: 12
// values (C to B) per block of this many onset hops.
inline constexpr int chromaBins = 12;
inline constexpr int chromaHops = 4;

struct LevelCandidate {
    double bpm;    // the level's tempo
    double factor; // bpm over the refined pulse
    std::array<double, levelFeatureCount> features;
    double score; // the level choice's score (higher is more beat-like;
                  // -1e300 for a level whose beats are unlike)
};

class OnsetPeriodicity {
public:
    // flux: half-wave rectified spectral flux, one value per hop; rate: hops
    // per second; highFlux and lowFlux: the parts of flux from the high bands
    // (hats, snare) and the low bands (kick, bass), same length, or empty;
    // chroma: chromaBins values per block of chromaHops hops, or empty.
    OnsetPeriodicity(std::span<const float> flux, double rate, std::span<const float> highFlux = {},
                     std::span<const float> lowFlux = {}, std::span<const float> chroma = {});

    // False when the envelope holds no onsets at all (silence).
    bool hasOnsets() const { return hasOnsets_; }
    double seconds() const { return seconds_; }

    // Largest Fourier magnitude within a relative tolerance of hz.
    double magnitudeNear(double hz, double tolerance) const;
    // A harmonic sum of the envelope's Fourier transform evaluated exactly at
    // harmonics 1, 2 and 4: sharp enough over a whole song to fix the period
    // to a fraction of a hop.
    double fineSalience(double bpm) const;
    // The envelope's autocorrelation at a lag in seconds (linear
    // interpolation between hops), normalised by the lag-0 value.
    double autocorrelation(double lagSeconds) const;
    // Mean autocorrelation (negative values as 0) at the first four
    // multiples of a tempo's period: near 0 for noise.
    double periodicity(double bpm) const;
    // How far the autocorrelation at those multiples stands above the
    // troughs half a period away: near 0 for noise, also for noise whose
    // loudness swells slowly. The lesser of the envelope's and of its part
    // below the beat lines (a steady chord's partials beat faster than the
    // hop rate can tell, and their aliases repeat at some lag by chance: a
    // drone is no beat).
    double repetition(double bpm) const;

    // Magnitude of the envelope's Fourier transform at exactly hz over the
    // whole song, relative to the envelope's sum (1 for a pulse train at hz);
    // of the high- or low-band envelope when asked.
    // `upper` is everything above the low bands (snare, voice, hats); `harmony`
    // the harmony's change (see harmonyChange), at its own block rate.
    enum class Band { all, high, low, upper, harmony };
    double lineStrength(double hz, Band band = Band::all) const;
    // The high or low band's autocorrelation (mean removed, normalised by
    // lag 0) at a lag in seconds, summed directly: the level choice asks
    // for a few lags only.
    double bandAutocorrelation(Band band, double lagSeconds) const;
    // The envelope's power at exactly 1, 2 and 4 times a tempo's beat
    // frequency, over the power a pulse-less envelope of the same spread
    // shows there on average: each term is about 1 without a pulse and
    // grows with the song's length when there is one.
    double lineSignificance(double bpm) const;

    // The pulse: the strongest periodicity, to 0.2 %, or 0 when the envelope
    // has none (no onsets, or noise).
    double coarseTempo() const;
    // Maximises fineSalience within +-span (relative) of bpm.
    double refine(double bpm, double span) const;
    // The candidate beat levels of a refined pulse within the tempo range,
    // scored by the level choice; empty when none of them repeats enough to
    // be a pulse. Only the features the score and the rules read are
    // computed (the others are left 0) unless allFeatures asks for every one,
    // as the feature dump does for the trainer's probes.
    std::vector<LevelCandidate> levelCandidates(double refined, bool allFeatures = false) const;

    // The tempo, or 0 when there is no pulse.
    double estimate() const;

private:
    const std::vector<double> &bandEnvelope(Band band) const;
    double bandSum(Band band) const;
    // How the kick and what plays above it alternate at two beats of a
    // level: positive when they take turns (kick on one and three, snare on
    // two and four), negative when they fall together.
    double kickSnare(double bpm) const;

    std::vector<double> env_;
    std::vector<double> high_, low_, upper_, harmony_;
    double envSum_ = 0.0, highSum_ = 0.0, lowSum_ = 0.0, upperSum_ = 0.0, harmonySum_ = 0.0;
    double highOnsetsPerSecond_ = 0.0, lowOnsetsPerSecond_ = 0.0;
    double envSpread_ = 0.0;                    // sum of squared deviations from the mean
    double highSpread_ = 0.0, lowSpread_ = 0.0; // the same for the bands
    double rate_;
    double seconds_;
    double onsetsPerSecond_ = 0.0;
    bool hasOnsets_ = false;
    std::vector<float> magnitude_;
    double binHz_ = 1.0;
    std::vector<double> acf_;
    std::vector<double> slowAcf_; // of the envelope below maxLineHz
};

} // namespace stepchart
