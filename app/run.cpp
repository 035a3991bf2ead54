#include "app/run.h"

#include "app/step_rows.h"
#include "app/threshold.h"
#include "audio/audio_binding.h"
#include "platform/platform.h"
#include "simfile/simfile_text.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace stepchart {
namespace {

constexpr std::int32_t chartMeter = 1;

void reportSystemError(const char *what, int errorNumber) {
    std::string text = std::string("stepchart: ") + what;
    if (errorNumber != 0)
        text += ": " + platform::errorText(errorNumber);
    std::fprintf(stderr, "%s\n", text.c_str());
}

// Standard output carries the row echo and the library's messages, with CR LF
// line ends on every platform.
void echo(std::string_view text) {
    const std::string bytes = withCrLf(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

// A run whose echo did not reach standard output never ends in success.
bool finishEcho() {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    reportSystemError("standard output", platform::lastErrorCode());
    return false;
}

std::string echoText(const RowChoice &choice) {
    std::string text;
    for (std::size_t i = 0; i < choice.rows.size(); ++i) {
        if (choice.moveErrors[i] != 0)
            text += audioErrorText("BASS_ChannelSetPosition", choice.moveErrors[i]);
        const StepRow &row = choice.rows[i];
        text += rowLine(row.panels, row.left, row.right);
    }
    return text;
}

} // namespace

int runChart(int argc, const char *const argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: stepchart SONG THRESHOLD\n");
        return exitUsage;
    }
    const char *songPath = argv[1];

    // Before any work: a my.sm that cannot be replaced fails at once, and
    // until the chart is complete the old one stays as it was.
    platform::ReplacementFile chartFile;
    if (!chartFile.open(outputName)) {
        reportSystemError(outputName, chartFile.error());
        return exitFailure;
    }
    const std::int32_t threshold = parseThreshold(argv[2]);

    if (!startAudio()) {
        echo(audioErrorText("Can't initialize device", audioErrorCode()));
        finishEcho();
        return exitFailure;
    }
    SongAnalysis song;
    if (!analyseSong(songPath, song)) {
        // Standard output keeps the library's message; standard error says
        // why, so a user knows whether converting the file would help.
        if (!song.reason.empty())
            std::fprintf(stderr, "stepchart: %s: %s\n", songPath, song.reason.c_str());
        echo(audioErrorText(song.failure, song.errorCode));
        releaseAudio();
        finishEcho();
        return exitFailure;
    }

    const double beatCount = (song.songSeconds / 60.0) * static_cast<double>(song.songBpm);
    const double beatSeconds = song.songSeconds / beatCount;
    const RowChoice choice = chooseRows(
        [&](double seconds) { return levelAt(song.channel, seconds); }, threshold, beatCount,
        beatSeconds);
    releaseAudio();

    const ChartFacts facts{.songPath = songPath,
                           .songBpm = song.songBpm,
                           .songSeconds = song.songSeconds,
                           .beatCount = beatCount,
                           .beatSeconds = beatSeconds,
                           .chartMeter = chartMeter};
    echo(echoText(choice));
    if (choice.levelError != 0) {
        // Silence where the song could not be read would make a chart that
        // looks right and is not.
        echo(audioErrorText("BASS_ChannelGetLevel", choice.levelError));
        finishEcho();
        return exitFailure;
    }
    const bool written = chartFile.commit(withCrLf(chartText(facts, choice.rows)));
    if (!written)
        reportSystemError(outputName, chartFile.error());
    const bool echoed = finishEcho();
    return written && echoed ? exitSuccess : exitFailure;
}

} // namespace stepchart
