// Runs the tempo detector over audio files the way the engine does: decoded
// in blocks of 16-bit frames and streamed in, the detector down-mixing them. Prints one line per file:
//   <bpm> <audio seconds> <cpu seconds, decode + detect> <cpu seconds, detect> <file>
// so that bench/tempo-accuracy can score accuracy and throughput.
// With --dump DIR first, it also writes each file's onset envelopes to
// DIR/<file name>.env (rate as a double, hop count as a uint64, then the
// whole and the high-band envelopes as floats) for offline study.
// With --features, each file's line is followed by one line per candidate
// beat level, from the detector's own periodicity code, for
// tempo-model/train-level-choice:
//   level <pulse bpm> <level bpm> <factor> <score> <features...>
// after a first line `features <names...>` naming them.
#include "audio/tempo/tempo_detector.h"
#include "audio/tempo/tempo_periodicity.h"

#include <sndfile.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

void dumpEnvelopes(const stepchart::TempoDetector &detector, const std::string &dir,
                   const char *path) {
    std::string name = path;
    name = dir + "/" + name.substr(name.find_last_of('/') + 1) + ".env";
    FILE *out = std::fopen(name.c_str(), "wb");
    if (!out)
        return;
    const double rate = detector.onsetRate();
    const std::uint64_t n = detector.onsetEnvelope().size();
    std::fwrite(&rate, sizeof rate, 1, out);
    std::fwrite(&n, sizeof n, 1, out);
    std::fwrite(detector.onsetEnvelope().data(), sizeof(float), n, out);
    std::fwrite(detector.highEnvelope().data(), sizeof(float), n, out);
    std::fclose(out);
}

void printLevels(const stepchart::TempoDetector &detector) {
    const stepchart::OnsetPeriodicity periodicity(detector.onsetEnvelope(), detector.onsetRate(),
                                                  detector.highEnvelope(), detector.lowEnvelope(),
                                                  detector.chroma());
    const double coarse = periodicity.coarseTempo();
    if (coarse <= 0.0)
        return;
    const double pulse = periodicity.refine(coarse, 0.004);
    for (const stepchart::LevelCandidate &c : periodicity.levelCandidates(pulse, true)) {
        std::printf("level %.6f %.6f %.6f %.9g", pulse, c.bpm, c.factor, c.score);
        for (const double f : c.features)
            std::printf(" %.9g", f);
        std::printf("\n");
    }
}

int runFile(const char *path, const std::string &dumpDir, bool features) {
    const double start = cpuSeconds();
    SF_INFO info{};
    SNDFILE *file = sf_open(path, SFM_READ, &info);
    if (!file) {
        std::fprintf(stderr, "%s: %s\n", path, sf_strerror(nullptr));
        return 1;
    }
    stepchart::TempoDetector detector(info.samplerate, features);
    constexpr sf_count_t blockFrames = 4096;
    std::vector<int16_t> interleaved(static_cast<size_t>(blockFrames * info.channels));
    double detectCpu = 0.0;
    long long frames = 0;
    for (;;) {
        const sf_count_t got = sf_readf_short(file, interleaved.data(), blockFrames);
        if (got <= 0)
            break;
        const double t0 = cpuSeconds();
        detector.addFrames(
            std::span<const int16_t>(interleaved.data(), static_cast<size_t>(got * info.channels)),
            info.channels);
        detectCpu += cpuSeconds() - t0;
        frames += got;
    }
    sf_close(file);
    const double t0 = cpuSeconds();
    const double bpm = detector.finish();
    const double end = cpuSeconds();
    detectCpu += end - t0;
    if (!dumpDir.empty())
        dumpEnvelopes(detector, dumpDir, path);
    std::printf("%.4f %.3f %.4f %.4f %s\n", bpm, static_cast<double>(frames) / info.samplerate,
                end - start, detectCpu, path);
    if (features)
        printLevels(detector);
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    int first = 1;
    std::string dumpDir;
    bool features = false;
    for (;;) {
        if (argc > first + 1 && std::string(argv[first]) == "--dump") {
            dumpDir = argv[first + 1];
            first += 2;
        } else if (argc > first && std::string(argv[first]) == "--features") {
            features = true;
            first += 1;
        } else {
            break;
        }
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: %s [--dump DIR] [--features] AUDIO_FILE...\n", argv[0]);
        return 2;
    }
    if (features) {
        std::printf("features");
        for (const char *name : stepchart::levelFeatureNames)
            std::printf(" %s", name);
        std::printf("\n");
    }
    int status = 0;
    for (int i = first; i < argc; ++i)
        status |= runFile(argv[i], dumpDir, features);
    return status;
}
