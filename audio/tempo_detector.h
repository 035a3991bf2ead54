// Tempo detection on samples in memory. The detector never opens a file:
// the engine feeds it a channel's audio block by block, and tests feed it
// signals built in memory. It keeps only a compact onset envelope, so its
// memory grows slowly with the song, never with the raw samples.
#pragma once

#include <memory>
#include <span>

namespace stepchart {

class TempoDetector {
public:
    explicit TempoDetector(int sampleRate);
    ~TempoDetector();
    TempoDetector(const TempoDetector &) = delete;
    TempoDetector &operator=(const TempoDetector &) = delete;

    // Mono samples, full scale +-1.0, in order.
    void addSamples(std::span<const float> mono);
    // Tempo in beats per minute over everything added; 0 when none found
    // (silence, noise without a pulse, too short a clip). Never NaN.
    double finish();

    // The onset strength so far, one value per hop, and the hops per second
    // (exact): for studying the detector on stored envelopes.
    std::span<const float> onsetEnvelope() const;
    std::span<const float> lowOnsetEnvelope() const;
    double onsetRate() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One-shot form for buffers already in memory.
double detectTempo(std::span<const float> mono, int sampleRate);

} // namespace stepchart
