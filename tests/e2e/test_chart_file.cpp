// The fate of my.sm: a run replaces it whole or leaves it as it was, also
// when it is interrupted or killed halfway; the file keeps its permissions
// and a symbolic link keeps pointing where it did; standard output closed by
// the caller never lets the echo into the chart.
#include "tests/e2e/cli_harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const fs::path signalWav = cli::testAudio() / "gen/wav-pcm16-stereo.wav";
const std::string plantedChart = "////a chart edited by hand\r\n#NOTES:\r\n";

void writeBytes(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

mode_t modeOf(const fs::path &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The chart a run in an empty folder gives for `args`.
std::string freshChart(const Args &args) {
    cli::TempFolder folder;
    const auto result = cli::run(folder.path, args);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return result.file.value_or("");
}

TEST(ChartFile, ReplacedWithTheBytesOfAFreshRunKeepingItsPermissions) {
    const Args args{signalWav.string(), "1000"};
    const std::string expected = freshChart(args);
    ASSERT_NE(expected.find("#NOTES:"), std::string::npos);

    for (const mode_t mode : {0600, 0640, 0664}) {
        cli::TempFolder folder;
        writeBytes(folder.path / "my.sm", plantedChart);
        ASSERT_EQ(chmod((folder.path / "my.sm").c_str(), mode), 0);
        const auto result = cli::run(folder.path, args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.file, expected);
        EXPECT_EQ(modeOf(folder.path / "my.sm"), mode);
        EXPECT_EQ(cli::partialFiles(folder.path), "");
    }
    // A new chart gets what the caller's umask leaves of rw-rw-rw-.
    for (const mode_t mask : {022, 077, 002}) {
        cli::TempFolder folder;
        const mode_t previous = umask(mask);
        const auto result = cli::run(folder.path, args);
        umask(previous);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(modeOf(folder.path / "my.sm"), 0666 & ~mask) << std::oct << mask;
    }
}

TEST(ChartFile, SymbolicLinkStaysAndItsFileIsReplaced) {
    const Args args{signalWav.string(), "1000"};
    const std::string expected = freshChart(args);
    cli::TempFolder folder;
    fs::create_directory(folder.path / "charts");
    writeBytes(folder.path / "charts/song.sm", plantedChart);
    fs::create_symlink("charts/song.sm", folder.path / "my.sm");

    const auto result = cli::run(folder.path, args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(cli::chartSnapshot(folder.path), "link to charts/song.sm");
    EXPECT_EQ(cli::readFile(folder.path / "charts/song.sm"), expected);
    EXPECT_EQ(cli::partialFiles(folder.path) + cli::partialFiles(folder.path / "charts"), "");
}

// Starts the program in `folder` with its output thrown away; returns its pid.
pid_t start(const fs::path &folder, const Args &args, bool closeStdout = false) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0)
            _exit(127);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        if (closeStdout)
            close(1);
        else
            dup2(null, 1);
        if (null > 2)
            close(null);
        std::vector<char *> argv{const_cast<char *>(STEPCHART_BINARY)};
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(ChartFile, ClosedStandardOutputNeverReachesTheChart) {
    const Args args{signalWav.string(), "1000"};
    const std::string expected = freshChart(args);
    cli::TempFolder folder;
    const int status = waitFor(start(folder.path, args, true));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(cli::readFile(folder.path / "my.sm"), expected);
}

// A song long enough to stop halfway: 90 minutes of a click every half
// second, mono at 8 kHz.
fs::path longSong(const fs::path &folder) {
    const std::uint32_t rate = 8000, frames = rate * 60 * 90;
    auto le = [](std::uint32_t value, int bytes) {
        std::string text;
        for (int i = 0; i < bytes; ++i)
            text += static_cast<char>((value >> (8 * i)) & 0xFF);
        return text;
    };
    const fs::path path = folder / "long.wav";
    std::ofstream out(path, std::ios::binary);
    out << "RIFF" << le(36 + frames * 2, 4) << "WAVEfmt " << le(16, 4) << le(1, 2) << le(1, 2)
        << le(rate, 4) << le(rate * 2, 4) << le(2, 2) << le(16, 2) << "data" << le(frames * 2, 4);
    std::string second(rate * 2, '\0');
    for (std::uint32_t i = 0; i < 200; ++i) {
        second[2 * i + 1] = 0x30;
        second[rate + 2 * i + 1] = 0x30;
    }
    for (std::uint32_t s = 0; s < frames / rate; ++s)
        out << second;
    return path;
}

// Stopped at random moments, a run leaves the earlier chart byte for byte
// (SIGINT, SIGTERM: no partial file either) or, when it got to the end
// first, the complete new chart; a killed run leaves the old or the new
// chart, never a mix, and its partial file spoils no later run.
TEST(ChartFile, InterruptedOrKilledRunsLeaveTheOldOrTheNewChart) {
    cli::TempFolder songs;
    const Args args{longSong(songs.path).string(), "1000"};

    const auto begun = std::chrono::steady_clock::now();
    const std::string expected = freshChart(args);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    ASSERT_NE(expected.find("#BPMS:0.000=120.000;"), std::string::npos);

    std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> moment(0.0, seconds * 1.1);
    int stoppedHalfway = 0;
    for (const int signal : {SIGINT, SIGTERM, SIGINT, SIGTERM, SIGKILL, SIGKILL, SIGKILL, SIGKILL, SIGKILL}) {
        cli::TempFolder folder;
        writeBytes(folder.path / "my.sm", plantedChart);
        const double after = moment(random);
        SCOPED_TRACE("signal " + std::to_string(signal) + " after " + std::to_string(after) + " s");
        const pid_t pid = start(folder.path, args);
        std::this_thread::sleep_for(std::chrono::duration<double>(after));
        kill(pid, signal);
        const int status = waitFor(pid);

        const std::string chart = cli::readFile(folder.path / "my.sm");
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), signal);
            EXPECT_TRUE(chart == plantedChart || (signal == SIGKILL && chart == expected))
                << chart.substr(0, 200);
            stoppedHalfway += chart == plantedChart;
            if (signal != SIGKILL) {
                EXPECT_EQ(cli::partialFiles(folder.path), "");
            }
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            EXPECT_EQ(chart, expected);
        }
        // A later run pays no heed to anything a killed one left.
        const auto again = cli::run(folder.path, args);
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.file, expected);
    }
    EXPECT_GT(stoppedHalfway, 0) << "no signal arrived during a run of " << seconds << " s";
}

} // namespace
