// Tempo detection on samples in memory. The detector never opens a file:
// the engine feeds it a channel's audio block by block, and tests feed it
// signals built in memory. It keeps only a compact onset envelope, so its
// memory grows slowly with the song, never with the raw samples.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace stepchart {

class TempoDetector {
public:
    // everyFeature keeps what every feature of the level choice reads, also
    // those it gives no weight (for the trainer's feature dump).
    explicit TempoDetector(int sampleRate, bool everyFeature = false);
    ~TempoDetector();
    TempoDetector(const TempoDetector &) = delete;
    TempoDetector &operator=(const TempoDetector &) = delete;

    // Mono samples, full scale +-1.0, in order.
    void addSamples(std::span<const float> mono);
    // Interleaved 16-bit frames of `channels` channels, down-mixed to mono
    // (the mean of the channels). The same as addSamples on that mix, at
    // far less cost.
    void addFrames(std::span<const int16_t> interleaved, int channels);
    // Tempo in beats per minute over everything added, assuming one steady
    // tempo: the level a dance chart counts as its beat, between 50 and 300
    // BPM (between a tempo and its half or double: the level whose
    // half-beats the hats play and whose beats sound alike, with a
    // preference for about 130 BPM; the kick's level when it falls on every
    // beat and nothing plays a backbeat on the level above), precise to
    // about 0.001 BPM on a long song, rounded to a whole or half number
    // when the song cannot tell it from the peak. 0 when none is found: silence, noise without a pulse,
    // less than 3 s of audio. Never NaN.
    double finish();

    // The onset strength so far, one value per hop, and the hops per second
    // (exact): for studying the detector on stored envelopes.
    std::span<const float> onsetEnvelope() const;
    double onsetRate() const;
    // The part of it from the high bands (above 1.7 kHz: hats, snare).
    std::span<const float> highEnvelope() const;
    // The part from the low bands (below 150 Hz: kick, bass).
    std::span<const float> lowEnvelope() const;
    // The pitch classes' energy, chromaBins values per block of chromaHops
    // hops (tempo_periodicity.h): where the harmony changes.
    std::span<const float> chroma() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One-shot form for buffers already in memory.
double detectTempo(std::span<const float> mono, int sampleRate);

} // namespace stepchart
