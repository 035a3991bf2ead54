// The periodicity half of the tempo detector: from an onset envelope (one
// value per hop, at an exact rate) to a tempo. Kept apart from the streaming
// front end so that the choice of tempo can be studied on stored envelopes.
#pragma once

#include <span>
#include <vector>

namespace stepchart {

class OnsetPeriodicity {
public:
    // flux: half-wave rectified spectral flux, one value per hop; rate: hops
    // per second; highFlux: the part of flux from the high bands (hats,
    // snare), same length, or empty.
    OnsetPeriodicity(std::span<const float> flux, double rate, std::span<const float> highFlux = {});

    // False when the envelope holds no onsets at all (silence).
    bool hasOnsets() const { return hasOnsets_; }
    double seconds() const { return seconds_; }

    // Harmonic sum of the envelope's Fourier magnitude at a tempo, read from
    // a zero-padded FFT with a relative frequency tolerance (coarse search).
    double coarseSalience(double bpm, double tolerance) const;
    // Largest Fourier magnitude within a relative tolerance of hz.
    double magnitudeNear(double hz, double tolerance) const;
    // The same sum evaluated exactly at harmonics 1, 2 and 4: sharp enough
    // over a whole song to fix the period to a fraction of a hop.
    double fineSalience(double bpm) const;
    // The envelope's autocorrelation at a lag in seconds (linear
    // interpolation between hops), normalised by the lag-0 value.
    double autocorrelation(double lagSeconds) const;

    // Magnitude of the envelope's Fourier transform at exactly hz over the
    // whole song, relative to the envelope's sum (1 for a pulse train at hz);
    // of the high-band envelope when `high`.
    double lineStrength(double hz, bool high = false) const;
    // Chooses the beat among bpm / 2, bpm and 2 bpm (bpm precise).
    double chooseLevel(double bpm) const;

    // The tempo, or 0 when there is no clear pulse.
    double estimate() const;
    // The metrical level and its tempo to 0.2 %, or 0 when there is no
    // clear pulse.
    double coarseTempo() const;
    // Maximises fineSalience within +-span (relative) of bpm.
    double refine(double bpm, double span) const;

private:
    std::vector<double> env_;
    std::vector<double> high_;
    double envSum_ = 0.0, highSum_ = 0.0;
    double rate_;
    double seconds_;
    bool hasOnsets_ = false;
    std::vector<float> magnitude_;
    double binHz_ = 1.0;
    std::vector<double> acf_;
};

} // namespace stepchart
