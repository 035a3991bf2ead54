// The chart generator's calls on the engine, as one run makes them: open,
// length, tempo over the whole song, then a move and a level per beat. Prints
// the CPU time of each phase, so bench/throughput can tell where a run's
// time goes.
#include "audio/bass.h"

#include <sys/resource.h>

#include <cstdio>

namespace {

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: engine_run FILE\n");
        return 2;
    }
    const double start = cpuSeconds();
    if (!BASS_Init(-1, 44100, 0, nullptr, nullptr))
        return 1;
    uint32_t channel = BASS_StreamCreateFile(0, argv[1], 0, 0, BASS_STREAM_DECODE);
    if (!channel)
        channel = BASS_MusicLoad(0, argv[1], 0, 0, 0x220000, 0);
    if (!channel) {
        std::fprintf(stderr, "engine_run: cannot open (error %d)\n", BASS_ErrorGetCode());
        return 1;
    }
    const uint64_t bytes = BASS_ChannelGetLength(channel, BASS_POS_BYTE);
    const double seconds = BASS_ChannelBytes2Seconds(channel, bytes);
    const double opened = cpuSeconds();
    const float bpm = BASS_FX_BPM_DecodeGet(channel, 0.0, seconds, 0, 0x10003, nullptr);
    const double tempo = cpuSeconds();
    const double beats = seconds / 60.0 * bpm;
    const double secondsPerBeat = beats > 0 ? seconds / beats : 0.0;
    unsigned long long rows = 0;
    unsigned long long levelSum = 0;
    for (double beat = 0; beat < beats; beat += 1.0, ++rows) {
        BASS_ChannelSetPosition(channel, BASS_ChannelSeconds2Bytes(channel, beat * secondsPerBeat),
                                BASS_POS_BYTE);
        levelSum += BASS_ChannelGetLevel(channel);
    }
    const double leveled = cpuSeconds();
    BASS_Free();
    std::printf(
        "seconds %.3f bpm %.3f rows %llu levelsum %llu cpu open %.3f tempo %.3f rows %.3f\n",
        seconds, bpm, rows, levelSum, opened - start, tempo - opened, leveled - tempo);
    return 0;
}
