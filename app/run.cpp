#include "app/run.h"

#include "app/step_rows.h"
#include "app/threshold.h"
#include "audio/audio_binding.h"
#include "audio/bass.h"
#include "platform/platform.h"
#include "simfile/simfile_text.h"

#include <cstdio>
#include <string>

namespace stepchart {

TextStream outFile;
std::int32_t chartMeter = 1;

namespace {

void reportSystemError(const char *what, int errorNumber) {
    std::string text = std::string("stepchart: ") + what;
    if (errorNumber != 0)
        text += ": " + platform::errorText(errorNumber);
    std::fprintf(stderr, "%s\n", text.c_str());
}

// Closes my.sm and says so on standard error when anything written to it was
// lost; a run whose chart did not reach the disk never ends in success.
bool finishOutput() {
    bool ok = true;
    if (!closeTextStream(outFile)) {
        reportSystemError(outputName, outFile.errorNumber);
        ok = false;
    }
    if (!flushTextStream(standardOutput())) {
        reportSystemError("standard output", standardOutput().errorNumber);
        ok = false;
    }
    return ok;
}

} // namespace

int runChart(int argc, const char *const argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: stepchart SONG THRESHOLD\n");
        return exitUsage;
    }
    const char *songPath = argv[1];

    if (!openTextStream(outFile, outputName)) {
        reportSystemError(outputName, outFile.errorNumber);
        return exitFailure;
    }
    writeText(outFile, commentPathPiece(songPath));
    const std::int32_t threshold = parseThreshold(argv[2]);

    if (BASS_Init(-1, 44100, 0, nullptr, nullptr) == 0) {
        reportAudioError("Can't initialize device");
        finishOutput();
        return exitFailure;
    }
    if (!analyseSong(songPath)) {
        reportAudioError("Can't open file");
        BASS_Free();
        finishOutput();
        return exitFailure;
    }

    writeText(outFile, commentTempoPiece(songBpm));
    writeText(outFile, commentLengthPiece(songSeconds));
    const double beatCount = (songSeconds / 60.0) * static_cast<double>(songBpm);
    writeText(outFile, commentBeatsPiece(beatCount));
    const double beatSeconds = songSeconds / beatCount;
    writeText(outFile, commentBeatTimePiece(beatSeconds));

    writeText(outFile, songTags());
    writeText(outFile, musicTag(songPath));
    writeText(outFile, timingTags());
    writeText(outFile, tempoTag(songBpm));
    writeText(outFile, chartHeader(chartMeter));

    writeStepRows(outFile, channel, threshold, beatCount, beatSeconds);

    BASS_Free();
    return finishOutput() ? exitSuccess : exitFailure;
}

} // namespace stepchart
