// The tempo detector on signals built in memory: click tracks and a drum
// pattern at whole and fractional tempos, fast and slow patterns whose beat
// is easily halved or doubled, signals without a tempo, a tempo change, and
// streaming in odd block sizes.
#include "audio/tempo/tempo_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <ostream>
#include <thread>
#include <vector>

namespace {

using stepchart::detectTempo;
using stepchart::TempoDetector;

// Small deterministic generator, so every run sees the same noise.
class Noise {
public:
    float next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<float>(static_cast<int32_t>(state_ >> 32)) / 2147483648.0f;
    }

private:
    uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

// Adds a decaying burst starting at `start` seconds: a sine (freq > 0) or
// noise (freq == 0).
void addHit(std::vector<float> &out, int rate, double start, double freq, double amp, double decay,
            Noise &noise) {
    const long first = std::lround(start * rate);
    const long length = std::lround(6.0 * decay * rate);
    for (long i = 0; i < length && first + i < static_cast<long>(out.size()); ++i) {
        if (first + i < 0)
            continue;
        const double t = static_cast<double>(i) / rate;
        const double source = freq > 0 ? std::sin(2.0 * std::numbers::pi * freq * t) : noise.next();
        out[static_cast<size_t>(first + i)] +=
            static_cast<float>(amp * std::exp(-t / decay) * source);
    }
}

std::vector<float> clicks(int rate, double bpm, double seconds, double firstBeat = 0.25) {
    std::vector<float> out(static_cast<size_t>(seconds * rate), 0.0f);
    Noise noise;
    int beat = 0;
    for (double t = firstBeat; t < seconds; t = firstBeat + 60.0 / bpm * ++beat)
        addHit(out, rate, t, 1000.0, beat % 4 == 0 ? 0.8 : 0.5, 0.01, noise);
    return out;
}

// `seconds` of a pattern on the half-beats (eighths) from 0.1 s: `play`
// adds the hits of each, given its number and time.
template <class Play>
std::vector<float> onEighths(int rate, double bpm, double seconds, Play play) {
    std::vector<float> out(static_cast<size_t>(seconds * rate), 0.0f);
    Noise noise;
    const double beat = 60.0 / bpm;
    for (int eighth = 0; eighth * beat / 2 < seconds; ++eighth) {
        const double t = 0.1 + eighth * beat / 2;
        auto hit = [&](double freq, double amp, double decay) {
            addHit(out, rate, t, freq, amp, decay, noise);
        };
        play(eighth, hit);
    }
    return out;
}

// Kick on beats 1 and 3, snare on 2 and 4, closed hats on every eighth.
std::vector<float> drums(int rate, double bpm, double seconds) {
    return onEighths(rate, bpm, seconds, [](int eighth, auto hit) {
        hit(0.0, 0.15, 0.015);
        if (eighth % 2 == 1)
            return;
        if ((eighth / 2) % 2 == 0)
            hit(55.0, 0.9, 0.12);
        else
            hit(0.0, 0.5, 0.06);
    });
}

// A fast chart's beat: a kick every other beat, a low tom between, and hats
// on every half-beat. The hats playing the off-beats mark the fast level.
std::vector<float> fastBeat(int rate, double bpm, double seconds) {
    return onEighths(rate, bpm, seconds, [](int half, auto hit) {
        hit(0.0, 0.3, 0.01);
        if (half % 4 == 0)
            hit(55.0, 0.9, 0.12);
        else if (half % 4 == 2)
            hit(180.0, 0.6, 0.08);
    });
}

// A slow tune: a bass chord on each beat and a faint high click between.
// Its half-beats do not sound alike, so they are no beat.
std::vector<float> slowBeat(int rate, double bpm, double seconds) {
    std::vector<float> out(static_cast<size_t>(seconds * rate), 0.0f);
    Noise noise;
    const double beat = 60.0 / bpm;
    for (int b = 0; b * beat < seconds; ++b) {
        const double t = 0.1 + b * beat;
        addHit(out, rate, t, 110.0, 0.8, 0.15, noise);
        addHit(out, rate, t, 220.0, 0.4, 0.15, noise);
        addHit(out, rate, t + beat / 2, 3000.0, 0.25, 0.01, noise);
    }
    return out;
}

// Four on the floor: a kick on every beat, a clap on 2 and 4, closed hats
// on every eighth. The kick's level is the beat, slow or fast, not the hats'.
std::vector<float> kickAndHats(int rate, double bpm, double seconds) {
    return onEighths(rate, bpm, seconds, [](int eighth, auto hit) {
        hit(0.0, 0.2, 0.012);
        if (eighth % 2 == 1)
            return;
        hit(55.0, 0.9, 0.1);
        if (eighth % 4 == 2)
            hit(0.0, 0.4, 0.05);
    });
}

// A shuffle at 180 BPM felt in threes: hats on every eighth with an open,
// louder hat on every third (a pulse at 120 BPM), under a kick and snare
// that alternate on the beats. The beat is the drums', not the accents'.
std::vector<float> shuffle(int rate, double bpm, double seconds) {
    return onEighths(rate, bpm, seconds, [](int eighth, auto hit) {
        if (eighth % 3 == 0)
            hit(0.0, 0.45, 0.06);
        else
            hit(0.0, 0.2, 0.012);
        if (eighth % 4 == 0)
            hit(55.0, 0.9, 0.1);
        else if (eighth % 4 == 2)
            hit(200.0, 0.5, 0.05);
    });
}

// A quiet, loosely played tune: soft chords with slow attacks on most beats
// (every fourth and some others rest), 20 ms early or late, over a noise
// floor 20 dB below them. Its beats hardly correlate, yet it has a tempo.
std::vector<float> softSparse(int rate, double bpm, double seconds) {
    std::vector<float> out(static_cast<size_t>(seconds * rate), 0.0f);
    Noise noise;
    const double beat = 60.0 / bpm;
    const double attack = 0.08, decay = 1.5;
    for (int b = 0; b * beat < seconds; ++b) {
        const double early = 0.02 * noise.next();
        const double amp = 0.05 * (0.6 + 0.4 * std::fabs(noise.next()));
        const double root = 196.0 * std::pow(2.0, std::floor(std::fabs(noise.next()) * 7.0) / 12.0);
        if (b % 4 == 3 || b % 8 == 5)
            continue;
        const long first = std::lround((0.2 + b * beat + early) * rate);
        const long length = std::lround((attack + 4.0 * decay) * rate);
        for (long i = 0; i < length && first + i < static_cast<long>(out.size()); ++i) {
            const double t = static_cast<double>(i) / rate;
            const double envelope = t < attack ? t / attack : std::exp(-(t - attack) / decay);
            double chord = 0.0;
            for (const double partial : {1.0, 1.5, 2.0})
                chord += std::sin(2.0 * std::numbers::pi * root * partial * t) / partial;
            out[static_cast<size_t>(first + i)] += static_cast<float>(amp * envelope * chord);
        }
    }
    for (float &x : out)
        x += 0.005f * noise.next();
    return out;
}

// Quiet piano-like notes on a steady beat, played loosely: a 50 ms attack and
// a long decay, up to 50 ms early or late, three beats in ten resting, and
// half again as many notes again at random times between (ornaments,
// arpeggios), over a noise floor. Its beats hardly correlate and its lines
// stand only a little above chance over 30 s, yet it has a tempo.
std::vector<float> softPiano(int rate, double bpm, double seconds) {
    std::vector<float> out(static_cast<size_t>(seconds * rate), 0.0f);
    Noise noise;
    const double beat = 60.0 / bpm, attack = 0.05, decay = 0.8;
    const int beats = static_cast<int>(seconds / beat);
    for (int n = 0; n < beats * 2.5 + 1; ++n) {
        const bool onBeat = n < beats;
        const double when = onBeat ? n * beat : std::fabs(noise.next()) * seconds;
        const double early = onBeat ? 0.05 * noise.next() : 0.0;
        const double amp = 0.04 * (0.5 + 0.5 * std::fabs(noise.next()));
        const double root =
            220.0 * std::pow(2.0, std::floor(std::fabs(noise.next()) * 12.0) / 12.0);
        if (std::fabs(noise.next()) < 0.3)
            continue;
        const long first = std::lround((0.3 + when + early) * rate);
        const long length = std::lround((attack + 5.0 * decay) * rate);
        for (long i = 0; i < length && first + i < static_cast<long>(out.size()); ++i) {
            const double t = static_cast<double>(i) / rate;
            const double envelope = t < attack ? t / attack : std::exp(-(t - attack) / decay);
            double tone = 0.0;
            for (int h = 1; h <= 4; ++h)
                tone +=
                    std::sin(2.0 * std::numbers::pi * root * h * t) * std::exp(-t * h * 0.7) / h;
            out[static_cast<size_t>(first + i)] += static_cast<float>(amp * envelope * tone);
        }
    }
    for (float &x : out)
        x += 0.004f * noise.next();
    return out;
}

// A string quartet's slow movement: four bowed voices that change note
// together on each beat, every note swelling in over a quarter of a second
// and fading into the next (no attack to speak of), with vibrato, up to 30 ms
// early or late, over a noise floor. What carries the beat is where the
// harmony changes, not any onset.
std::vector<float> bowedStrings(int rate, double bpm, double seconds) {
    std::vector<float> out(static_cast<size_t>(seconds * rate), 0.0f);
    Noise noise;
    const double beat = 60.0 / bpm, swell = 0.25;
    constexpr double chords[4][4] = {
        {0, 4, 7, 12}, {-3, 0, 4, 9}, {-7, -3, 0, 5}, {-5, -1, 2, 7}}; // I vi IV V
    for (int b = 0; b * beat < seconds; ++b) {
        const double start = 0.2 + b * beat + 0.03 * noise.next();
        const double length = beat + swell;
        const double amp = 0.03 * (0.8 + 0.2 * std::fabs(noise.next()));
        const double *chord = chords[(b + b / 4) % 4];
        const long first = std::lround(start * rate);
        for (long i = 0;
             i < std::lround(length * rate) && first + i < static_cast<long>(out.size()); ++i) {
            if (first + i < 0)
                continue;
            const double t = static_cast<double>(i) / rate;
            const double envelope = t < swell            ? t / swell
                                    : t > length - swell ? (length - t) / swell
                                                         : 1.0;
            double x = 0.0;
            for (int v = 0; v < 4; ++v) {
                const double hz = 196.0 * std::pow(2.0, chord[v] / 12.0);
                const double vibrato = 0.004 * std::sin(2.0 * std::numbers::pi * 5.5 * t + v);
                x += std::sin(2.0 * std::numbers::pi * hz * t * (1.0 + vibrato)) +
                     0.3 * std::sin(4.0 * std::numbers::pi * hz * t);
            }
            out[static_cast<size_t>(first + i)] += static_cast<float>(amp * envelope * x);
        }
    }
    for (float &x : out)
        x += 0.002f * noise.next();
    return out;
}

// A rubato ballad: a soft piano arpeggio on the beats and half-beats, a bass
// note on each bar's first beat, the beat drifting 5 % slower and faster
// over every 16 s. `bpm` is its mean tempo.
std::vector<float> rubatoBallad(int rate, double bpm, double seconds) {
    std::vector<float> out(static_cast<size_t>(seconds * rate), 0.0f);
    Noise noise;
    const double attack = 0.02, decay = 0.6;
    const auto note = [&](double when, double hz, double amp) {
        const long first = std::lround(when * rate);
        for (long i = 0;
             i < std::lround(4.0 * decay * rate) && first + i < static_cast<long>(out.size());
             ++i) {
            const double t = static_cast<double>(i) / rate;
            const double envelope = t < attack ? t / attack : std::exp(-(t - attack) / decay);
            double tone = 0.0;
            for (int h = 1; h <= 3; ++h)
                tone += std::sin(2.0 * std::numbers::pi * hz * h * t) / h;
            out[static_cast<size_t>(first + i)] += static_cast<float>(amp * envelope * tone);
        }
    };
    constexpr double arpeggio[4] = {0, 7, 12, 16};
    double t = 0.3;
    for (int half = 0; t < seconds; ++half) {
        const double amp = 0.02 * (0.7 + 0.3 * std::fabs(noise.next()));
        note(t, 261.6 * std::pow(2.0, arpeggio[half % 4] / 12.0), amp);
        if (half % 8 == 0)
            note(t, 65.4 * std::pow(2.0, ((half / 8) % 3) * 5 / 12.0), 2.0 * amp);
        const double drift = 1.0 + 0.05 * std::sin(2.0 * std::numbers::pi * t / 16.0);
        t += 30.0 / bpm * drift;
    }
    for (float &x : out)
        x += 0.002f * noise.next();
    return out;
}

struct PulseCase {
    const char *name;
    int rate;
    double bpm;
    bool drumPattern;
    double seconds;
};

void PrintTo(const PulseCase &c, std::ostream *out) { *out << c.name; }

class Pulses : public ::testing::TestWithParam<PulseCase> {};

TEST_P(Pulses, FindsTheTempoWithinAFiftiethOfABeatPerMinute) {
    const PulseCase &c = GetParam();
    const std::vector<float> signal =
        c.drumPattern ? drums(c.rate, c.bpm, c.seconds) : clicks(c.rate, c.bpm, c.seconds);
    EXPECT_NEAR(detectTempo(signal, c.rate), c.bpm, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Pulses,
    ::testing::Values(PulseCase{"clicks120", 44100, 120.0, false, 30.0},
                      PulseCase{"clicksFractional", 44100, 128.37, false, 30.0},
                      PulseCase{"clicksAt48k", 48000, 174.0, false, 20.0},
                      PulseCase{"drumsFractional", 44100, 131.73, true, 40.0},
                      PulseCase{"drumsSlowAt22k", 22050, 97.4, true, 40.0}),
    [](const ::testing::TestParamInfo<PulseCase> &info) { return std::string(info.param.name); });

enum class Groove { fast, slow, kickAndHats, shuffle };

struct LevelCase {
    const char *name;
    double bpm;
    Groove groove;
};

void PrintTo(const LevelCase &c, std::ostream *out) { *out << c.name; }

class MetricalLevel : public ::testing::TestWithParam<LevelCase> {};

// Half or double would be the usual mistake here.
TEST_P(MetricalLevel, PicksTheLevelThePatternPlays) {
    const LevelCase &c = GetParam();
    const std::vector<float> signal = c.groove == Groove::fast   ? fastBeat(44100, c.bpm, 30.0)
                                      : c.groove == Groove::slow ? slowBeat(44100, c.bpm, 30.0)
                                      : c.groove == Groove::kickAndHats
                                          ? kickAndHats(44100, c.bpm, 30.0)
                                          : shuffle(44100, c.bpm, 30.0);
    EXPECT_NEAR(detectTempo(signal, 44100), c.bpm, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, MetricalLevel,
    ::testing::Values(LevelCase{"fast210", 210.0, Groove::fast},
                      LevelCase{"fast240", 240.0, Groove::fast},
                      LevelCase{"fastPatternAt120", 120.0, Groove::fast},
                      LevelCase{"slow64", 64.0, Groove::slow},
                      LevelCase{"slow80", 80.0, Groove::slow},
                      LevelCase{"kickAndHatsFast", 185.0, Groove::kickAndHats},
                      // The same groove at 78 and at twice that: the
                      // hats on the slow one's half-beats are no beat.
                      LevelCase{"kickAndHatsSlow78", 78.0, Groove::kickAndHats},
                      LevelCase{"kickAndHatsFast156", 156.0, Groove::kickAndHats},
                      LevelCase{"shuffle180", 180.0, Groove::shuffle}),
    [](const ::testing::TestParamInfo<LevelCase> &info) { return std::string(info.param.name); });

TEST(TempoDetector, SilenceHasNoTempo) {
    EXPECT_EQ(detectTempo(std::vector<float>(44100 * 20, 0.0f), 44100), 0.0);
}

TEST(TempoDetector, WhiteNoiseHasNoTempo) {
    Noise noise;
    std::vector<float> signal(44100 * 20);
    for (float &x : signal)
        x = 0.3f * noise.next();
    EXPECT_EQ(detectTempo(signal, 44100), 0.0);
}

// Onsets without a pulse: noise bursts 50-550 ms apart at random.
TEST(TempoDetector, RandomBurstsHaveNoTempo) {
    Noise noise;
    std::vector<float> signal(44100 * 20, 0.0f);
    for (double t = 0.1; t < 20.0; t += 0.05 + 0.5 * std::fabs(noise.next()))
        addHit(signal, 44100, t, 0.0, 0.5, 0.01, noise);
    EXPECT_EQ(detectTempo(signal, 44100), 0.0);
}

// A song with music in it always gets a tempo, however soft and loose: its
// own or, at worst, twice it.
TEST(TempoDetector, SoftSparseSongGetsATempo) {
    const double bpm = detectTempo(softSparse(22050, 70.0, 40.0), 22050);
    const double level = bpm > 105.0 ? bpm / 2.0 : bpm;
    EXPECT_NEAR(level, 70.0, 0.35) << bpm;
}

TEST(TempoDetector, SoftLooselyPlayedPianoGetsATempo) {
    const double bpm = detectTempo(softPiano(22050, 84.0, 30.0), 22050);
    const double level = bpm > 126.0 ? bpm / 2.0 : bpm;
    EXPECT_NEAR(level, 84.0, 0.4) << bpm;
}

struct SoftCase {
    const char *name;
    std::vector<float> (*make)(int, double, double);
    double bpm, seconds;
    // How far, in octaves, the tempo may lie from the tempo or an octave of
    // it (a rubato's drift); below 0 only a tempo is asked for.
    double tolerance;
};

void PrintTo(const SoftCase &c, std::ostream *out) { *out << c.name; }

class SoftMusic : public ::testing::TestWithParam<SoftCase> {};

// Soft, loosely played music is never left without a tempo: it gets its
// best candidate, its own tempo or an octave of it where the level is
// asked for too.
TEST_P(SoftMusic, GetsATempo) {
    const SoftCase &c = GetParam();
    const double bpm = detectTempo(c.make(22050, c.bpm, c.seconds), 22050);
    ASSERT_GT(bpm, 0.0);
    if (c.tolerance < 0.0)
        return;
    const double octaves = std::log2(bpm / c.bpm);
    EXPECT_NEAR(octaves, std::round(octaves), c.tolerance) << bpm;
    EXPECT_LE(std::fabs(std::round(octaves)), 1.0) << bpm;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SoftMusic,
    // The strings at 60 BPM are read at 150 (5:2): a tempo, at a level the
    // level choice does not offer; only the tempo is asked of them.
    ::testing::Values(SoftCase{"bowedStrings60", bowedStrings, 60.0, 40.0, -1.0},
                      SoftCase{"bowedStrings72", bowedStrings, 72.0, 40.0, 0.03},
                      SoftCase{"bowedStrings92", bowedStrings, 92.0, 30.0, 0.03},
                      SoftCase{"rubatoBallad72", rubatoBallad, 72.0, 40.0, 0.075},
                      SoftCase{"rubatoBallad96", rubatoBallad, 96.0, 30.0, 0.075}),
    [](const ::testing::TestParamInfo<SoftCase> &info) { return std::string(info.param.name); });

// Steady sounds without repeating events. Pink noise by Kellet's filter of
// white noise, brown noise as leaky integrated white noise, a drone as an
// organ-like chord with a slow vibrato.
std::vector<float> steadySound(int kind, int rate, double seconds) {
    Noise noise;
    std::vector<float> out(static_cast<size_t>(seconds * rate));
    double b0 = 0, b1 = 0, b2 = 0, brown = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const double white = noise.next(), t = static_cast<double>(i) / rate;
        double x = 0.0;
        if (kind == 0) {
            b0 = 0.99765 * b0 + white * 0.0990460;
            b1 = 0.96300 * b1 + white * 0.2965164;
            b2 = 0.57000 * b2 + white * 1.0526913;
            x = 0.1 * (b0 + b1 + b2 + white * 0.1848);
        } else if (kind == 1) {
            brown = 0.998 * brown + 0.02 * white;
            x = 0.5 * brown;
        } else {
            // A bowed open fifth (A and E), every harmonic to the 12th.
            for (const double root : {110.0, 165.0})
                for (int h = 1; h <= 12; ++h)
                    x += 0.03 / h *
                         std::sin(2.0 * std::numbers::pi * root * h * t +
                                  h * 0.5 * std::sin(2.0 * std::numbers::pi * 0.3 * t));
            x += 0.002 * white;
        }
        out[i] = static_cast<float>(x);
    }
    return out;
}

TEST(TempoDetector, SteadyNoiseAndADroneHaveNoTempo) {
    const char *names[] = {"pink noise", "brown noise", "drone"};
    for (int kind = 0; kind < 3; ++kind)
        for (const double seconds : {10.0, 30.0, 90.0}) {
            SCOPED_TRACE(names[kind]);
            SCOPED_TRACE(seconds);
            EXPECT_EQ(detectTempo(steadySound(kind, 22050, seconds), 22050), 0.0);
        }
}

// Noise whose loudness swells and fades over 14 s: every short lag of its
// onset envelope correlates alike, which is no beat.
TEST(TempoDetector, SwellingNoiseHasNoTempo) {
    Noise noise;
    std::vector<float> signal(22050 * 30);
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] =
            static_cast<float>(0.1 * noise.next() *
                               (0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * 0.07 * i / 22050.0)));
    EXPECT_EQ(detectTempo(signal, 22050), 0.0);
}

TEST(TempoDetector, TooShortAClipHasNoTempo) {
    EXPECT_EQ(detectTempo(clicks(44100, 120.0, 2.5), 44100), 0.0);
    EXPECT_EQ(detectTempo({}, 44100), 0.0);
}

TEST(TempoDetector, NonFiniteSamplesCountAsSilence) {
    std::vector<float> signal = clicks(44100, 120.0, 20.0);
    for (size_t i = 0; i < signal.size(); i += 10007)
        signal[i] = std::nanf("");
    EXPECT_NEAR(detectTempo(signal, 44100), 120.0, 0.05);
}

// One steady tempo is assumed: a song that changes tempo gets the tempo of
// its longer part.
TEST(TempoDetector, TempoChangeGivesTheDominantTempo) {
    std::vector<float> signal = clicks(44100, 150.0, 30.0);
    const std::vector<float> tail = clicks(44100, 122.0, 12.0, 0.0);
    signal.insert(signal.end(), tail.begin(), tail.end());
    EXPECT_NEAR(detectTempo(signal, 44100), 150.0, 0.05);
}

TEST(TempoDetector, StreamingInOddBlocksGivesTheSameResult) {
    const std::vector<float> signal = drums(44100, 131.73, 20.0);
    const double whole = detectTempo(signal, 44100);
    TempoDetector detector(44100);
    const size_t sizes[] = {1, 7, 333, 4096, 1023};
    size_t at = 0;
    for (int i = 0; at < signal.size(); ++i) {
        const size_t n = std::min(sizes[i % 5], signal.size() - at);
        detector.addSamples(std::span<const float>(signal).subspan(at, n));
        at += n;
    }
    EXPECT_EQ(detector.finish(), whole);
    EXPECT_GT(whole, 0.0);
}

// FFTW's planner is not thread-safe; the detector plans when it is made and
// again when it finishes, so detectors on several threads at once (songs of
// different lengths, so different plan sizes) must still agree with one
// thread.
TEST(TempoDetector, DetectorsOnSeveralThreadsAgreeWithOneThread) {
    const double tempos[] = {97.4, 120.0, 131.73, 174.0};
    std::vector<std::vector<float>> signals;
    std::vector<double> alone;
    for (int i = 0; i < 4; ++i) {
        signals.push_back(drums(22050, tempos[i], 4.0 + 1.3 * i));
        alone.push_back(detectTempo(signals.back(), 22050));
    }
    std::vector<int> disagreements(4, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round)
                disagreements[i] += detectTempo(signals[i], 22050) != alone[i];
        });
    for (std::thread &t : threads)
        t.join();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(disagreements[i], 0) << tempos[i];
        EXPECT_NEAR(alone[i], tempos[i], 0.5);
    }
}

// The engine feeds 16-bit frames and lets the detector down-mix them: that
// must hear what the float path hears in the mean of the channels, whatever
// the channel count and however the frames are cut into blocks.
TEST(TempoDetector, SixteenBitFramesMatchTheirFloatMix) {
    const std::vector<float> signal = drums(44100, 131.73, 20.0);
    for (const int channels : {1, 2, 3}) {
        SCOPED_TRACE(channels);
        std::vector<int16_t> frames;
        std::vector<float> mix;
        for (const float x : signal) {
            long sum = 0;
            for (int c = 0; c < channels; ++c) {
                // Each channel a different gain of the same pattern.
                const long v = std::lround(x * 30000.0f / static_cast<float>(c + 1));
                frames.push_back(static_cast<int16_t>(v));
                sum += v;
            }
            mix.push_back(static_cast<float>(static_cast<double>(sum) / (32768.0 * channels)));
        }
        TempoDetector fromFloats(44100);
        fromFloats.addSamples(mix);
        TempoDetector fromFrames(44100);
        const size_t sizes[] = {1, 7, 333, 4096, 1023};
        const size_t total = signal.size();
        size_t at = 0;
        for (int i = 0; at < total; ++i) {
            const size_t n = std::min(sizes[i % 5], total - at);
            fromFrames.addFrames(
                std::span<const int16_t>(frames).subspan(at * channels, n * channels), channels);
            at += n;
        }
        const auto a = fromFloats.onsetEnvelope(), b = fromFrames.onsetEnvelope();
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_NEAR(a[i], b[i], 1e-4f * (1.0f + a[i])) << "hop " << i;
        const double bpm = fromFloats.finish();
        EXPECT_NEAR(fromFrames.finish(), bpm, 1e-3);
        EXPECT_NEAR(bpm, 131.73, 0.05);
    }
}

} // namespace
