#include "app/run.h"

#include "app/audio_binding.h"
#include "app/beat_arithmetic.h"
#include "app/step_rows.h"
#include "app/threshold.h"
#include "platform/platform.h"
#include "simfile/simfile_text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace stepchart {
namespace {

constexpr std::int32_t chartMeter = 1;

void reportSystemError(const char *what, int errorNumber) {
    std::string text = std::string("stepchart: ") + what;
    if (errorNumber != 0)
        text += ": " + platform::errorText(errorNumber);
    platform::printError(text + "\n");
}

// Standard output carries the row echo and the library's messages, with CR LF
// line ends on every platform. The first failure to write it is kept: the
// echo is a copy for the eyes, so a failure ends the run only after the
// chart is written.
class Echo {
public:
    void write(std::string_view text) {
        const std::string bytes = withCrLf(text);
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size())
            noteFailure();
    }
    // Pushes out what is buffered; false when any of the echo was lost.
    bool flush() {
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            noteFailure();
        return !failed_;
    }
    // The system's code for the first failure, 0 if unknown.
    int error() const { return error_; }

private:
    void noteFailure() {
        if (!failed_)
            error_ = platform::lastErrorCode();
        failed_ = true;
    }
    bool failed_ = false;
    int error_ = 0;
};

// A run whose echo did not reach standard output never ends in success.
// One whose reader went away (a pipe into head) ends as such programs do
// (status 141 in the shell), once its chart is written.
int failedEchoStatus(const Echo &echo, bool chartWritten) {
    if (chartWritten && platform::isBrokenPipe(echo.error()))
        platform::endByBrokenPipe();
    reportSystemError("standard output", echo.error());
    return exitFailure;
}

// The library's notes on the song (damaged audio decoded past), each on
// standard error as "stepchart: SONG: note": the chart stands, and the user
// knows where it stands on less than the song.
void reportNotes(const char *songPath, ChannelHandle channel) {
    const std::string notes = audioNotes(channel);
    for (size_t from = 0; from < notes.size();) {
        size_t end = notes.find('\n', from);
        if (end == std::string::npos)
            end = notes.size();
        if (end > from)
            platform::printError(std::string("stepchart: ") + songPath + ": " +
                                 notes.substr(from, end - from) + "\n");
        from = end + 1;
    }
}

std::string echoText(const RowChoice &choice) {
    std::string text;
    for (const StepRow &row : choice.rows) {
        if (row.moveError != 0)
            text += audioErrorText("BASS_ChannelSetPosition", row.moveError);
        text += rowLine(row.panels, row.left, row.right);
    }
    return text;
}

#ifdef STEPCHART_TEST_SEAMS
// Only in the test build of the program (never installed): with
// STEPCHART_TEST_THROW=rows or text in the environment, choosing the rows or
// making the chart's text runs out of memory, as a song of absurd length
// could, so that a test sees how such a run ends.
void runOutOfMemoryForTest(const char *stage) {
    const char *asked = std::getenv("STEPCHART_TEST_THROW");
    if (asked != nullptr && std::strcmp(asked, stage) == 0)
        throw std::bad_alloc();
}
// With STEPCHART_TEST_REPLACE_SONG=OTHER, the file OTHER is renamed over
// the song once it has been analysed, as another program might between
// the tempo pass and the rows.
void replaceSongForTest(const char *songPath) {
    const char *other = std::getenv("STEPCHART_TEST_REPLACE_SONG");
    if (other != nullptr)
        std::rename(other, songPath);
}
#else
void runOutOfMemoryForTest(const char *) {}
void replaceSongForTest(const char *) {}
#endif

constexpr const char *usageText = "usage: stepchart SONG THRESHOLD\n";
constexpr const char *helpText =
    "usage: stepchart SONG THRESHOLD\n"
    "       stepchart --help | --version\n"
    "\n"
    "Writes my.sm in the current folder: a StepMania step chart of SONG with one\n"
    "row per beat, stepping on a side's panels where that channel's level is\n"
    "above THRESHOLD (0 to 32768). Each row is echoed on standard output.\n";
constexpr const char *versionText = "stepchart " STEPCHART_VERSION "\n";

// What --help and --version print: on standard output, with plain line
// ends, for a reader or a pager; a failure to write it is a failure.
int printInformation(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        reportSystemError("standard output", platform::lastErrorCode());
        return exitFailure;
    }
    return exitSuccess;
}

} // namespace

int runChart(int argc, const char *const argv[]) {
    // Asked for alone, so that a song and a threshold never mean anything else.
    if (argc == 2 &&
        (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "--version") == 0))
        return printInformation(std::strcmp(argv[1], "--help") == 0 ? helpText : versionText);
    if (argc < 3) {
        platform::printError(usageText);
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

    Echo echo;
    // A run that fails says so on standard output, and about standard
    // output itself when that failed too.
    const auto failed = [&echo](const std::string &message) {
        echo.write(message);
        if (!echo.flush())
            reportSystemError("standard output", echo.error());
        return exitFailure;
    };
    if (!startAudio())
        return failed(audioErrorText("Can't initialize device", audioErrorCode()));
    SongAnalysis song;
    const bool analysed = analyseSong(songPath, song);
    if (song.channel != 0)
        reportNotes(songPath, song.channel);
    if (!analysed) {
        // Standard output keeps the library's message; standard error says
        // why, so a user knows whether converting the file would help.
        if (!song.reason.empty())
            platform::printError(std::string("stepchart: ") + songPath + ": " + song.reason + "\n");
        releaseAudio();
        return failed(audioErrorText(song.failure, song.errorCode));
    }

    replaceSongForTest(songPath);
    const double beatCount =
        beatProduct(beatQuotient(song.songSeconds, 60.0), static_cast<double>(song.songBpm));
    const double beatSeconds = beatQuotient(song.songSeconds, beatCount);
    const RowChoice choice = chooseRows(
        [&](double seconds) {
            runOutOfMemoryForTest("rows");
            return levelAt(song.channel, seconds);
        },
        threshold, beatCount, beatSeconds);
    reportNotes(songPath, song.channel);
    releaseAudio();

    const ChartFacts facts{.songPath = songPath,
                           .songBpm = song.songBpm,
                           .songSeconds = song.songSeconds,
                           .beatCount = beatCount,
                           .beatSeconds = beatSeconds,
                           .chartMeter = chartMeter};
    echo.write(echoText(choice));
    // Silence where the song could not be read would make a chart that looks
    // right and is not.
    if (choice.levelError != 0) {
        if (!choice.levelReason.empty())
            platform::printError(std::string("stepchart: ") + songPath + ": " + choice.levelReason +
                                 "\n");
        return failed(audioErrorText("BASS_ChannelGetLevel", choice.levelError));
    }
    // The echo is pushed out before the chart is committed: a reader that
    // holds the pipe up (a pager) then delays the chart, never leaves the
    // run uninterruptible after it.
    const bool echoed = echo.flush();
    runOutOfMemoryForTest("text");
    const bool written = chartFile.commit(withCrLf(chartText(facts, choice.rows)));
    if (!written)
        reportSystemError(outputName, chartFile.error());
    if (!echoed)
        return failedEchoStatus(echo, written);
    return written ? exitSuccess : exitFailure;
}

} // namespace stepchart
