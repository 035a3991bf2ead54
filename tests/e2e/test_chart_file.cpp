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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// What a name in the folder is: a link and where it leads, a named pipe, a
// file and its size, or nothing.
std::string entryAt(const fs::path &path) {
    const auto status = fs::symlink_status(path);
    if (fs::is_symlink(status))
        return "link to " + fs::read_symlink(path).string();
    if (fs::is_fifo(status))
        return "named pipe";
    if (fs::is_regular_file(status))
        return "file of " + std::to_string(fs::file_size(path)) + " bytes";
    return fs::exists(status) ? "something else" : "absent";
}

// Everything in a folder, name by name.
std::string folderSnapshot(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto &name : names)
        text += name + ": " + entryAt(folder / name) + "\n";
    return text;
}

// A my.sm that is neither a file to replace nor absent (nor a device to
// write through) is refused before the song is read: status -1, a message
// naming it, and nothing in the folder changed. Only a name that is not
// there makes a new chart; a link loop is not such a name.
struct Refusal {
    const char *name;
    void (*prepare)(const fs::path &folder);
    std::string reason;
};

void PrintTo(const Refusal &c, std::ostream *out) { *out << c.name; }

class RefusedChartFile : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedChartFile, IsReportedAndLeftAsItWas) {
    const Refusal &c = GetParam();
    cli::TempFolder folder;
    c.prepare(folder.path);
    const std::string before = folderSnapshot(folder.path);
    const auto result = cli::run(folder.path, {signalWav.string(), "1000"}, {}, 10);
    EXPECT_EQ(result.status, 255) << result.err;
    EXPECT_EQ(result.err, "stepchart: my.sm: " + c.reason + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(folderSnapshot(folder.path), before);
}

const std::string notFileOrDevice = "Not a regular file or a device";

INSTANTIATE_TEST_SUITE_P(
    ChartFile, RefusedChartFile,
    ::testing::Values(Refusal{"link_loop",
                              [](const fs::path &f) {
                                  fs::create_symlink("b", f / "a");
                                  fs::create_symlink("a", f / "b");
                                  fs::create_symlink("a", f / "my.sm");
                              },
                              std::strerror(ELOOP)},
                      Refusal{"link_to_itself",
                              [](const fs::path &f) { fs::create_symlink("my.sm", f / "my.sm"); },
                              std::strerror(ELOOP)},
                      Refusal{"named_pipe",
                              [](const fs::path &f) {
                                  ASSERT_EQ(mkfifo((f / "my.sm").c_str(), 0644), 0);
                              },
                              notFileOrDevice},
                      Refusal{"link_to_a_named_pipe",
                              [](const fs::path &f) {
                                  ASSERT_EQ(mkfifo((f / "pipe").c_str(), 0644), 0);
                                  fs::create_symlink("pipe", f / "my.sm");
                              },
                              notFileOrDevice}),
    [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

// How a started program's standard output and error are set up.
struct Spawn {
    const char *binary = STEPCHART_BINARY;
    std::vector<std::string> env = {}; // "NAME=value", added to ours
    int out = -1;                      // a descriptor, or -1: the null device
    int err = -1;
    bool closeStdout = false;
    bool ignorePipeSignal = false; // started as under a shell that ignores SIGPIPE
};

// Starts the program in `folder`; returns its pid. Descriptors the test
// keeps are opened close-on-exec, so the program holds only its own.
pid_t start(const fs::path &folder, const Args &args, const Spawn &how = {}) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(folder.c_str()) != 0)
            _exit(127);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(how.err >= 0 ? how.err : null, 2);
        if (how.closeStdout)
            close(1);
        else
            dup2(how.out >= 0 ? how.out : null, 1);
        for (const std::string &entry : how.env)
            putenv(const_cast<char *>(entry.c_str()));
        if (how.ignorePipeSignal)
            signal(SIGPIPE, SIG_IGN);
        std::vector<std::string> command{how.binary};
        command.insert(command.end(), args.begin(), args.end());
        command = cli::withEmulator(command);
        std::vector<char *> argv;
        for (auto &a : command)
            argv.push_back(a.data());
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

// A pipe whose ends the program does not inherit unless given them.
struct Pipe {
    Pipe() {
        if (pipe2(ends, O_CLOEXEC) != 0)
            ends[0] = ends[1] = -1;
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (ends[0] >= 0)
            close(ends[0]);
        ends[0] = -1;
    }
    void closeWrite() {
        if (ends[1] >= 0)
            close(ends[1]);
        ends[1] = -1;
    }
    // Reads until a line end or the end of the pipe; the first line.
    std::string firstLine() {
        std::string text;
        char buffer[4096];
        while (text.find('\n') == std::string::npos) {
            const ssize_t got = read(ends[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text.substr(0, text.find('\n'));
    }
    // Reads to the end of the pipe.
    std::string all() {
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(got));
        return text;
    }
    int ends[2];
};

std::string describe(int status) {
    if (WIFSIGNALED(status))
        return "ended by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

TEST(ChartFile, ClosedStandardOutputNeverReachesTheChart) {
    const Args args{signalWav.string(), "1000"};
    const std::string expected = freshChart(args);
    cli::TempFolder folder;
    const int status = waitFor(start(folder.path, args, {.closeStdout = true}));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(cli::readFile(folder.path / "my.sm"), expected);
}

// A song long enough to stop halfway and to echo more than a pipe holds:
// `minutes` of a click every half second, mono at 8 kHz.
fs::path longSong(const fs::path &folder, std::uint32_t minutes = 90) {
    const std::uint32_t rate = 8000, frames = rate * 60 * minutes;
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

// Waits (up to a minute) until the run has made its partial file, so that
// the song is being read: false if it never does.
bool partialFileAppears(const fs::path &folder) {
    for (int i = 0; i < 60000; ++i) {
        if (!cli::partialFiles(folder).empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Stopped at random moments, a run leaves the earlier chart byte for byte
// (SIGINT, SIGTERM: no partial file either) or, when it got to the end
// first, the complete new chart with a finished status; a killed run leaves
// the old or the new chart, never a mix, and its partial file spoils no
// later run. Each signal goes some time after the run made its partial
// file, the first at once, so that at least one run is stopped halfway
// whatever the moments. The moments come from a seed that is printed and
// may be given back in STEPCHART_TEST_SEED to replay them.
TEST(ChartFile, InterruptedOrKilledRunsLeaveTheOldOrTheNewChart) {
    cli::TempFolder songs;
    const Args args{longSong(songs.path).string(), "1000"};

    const auto begun = std::chrono::steady_clock::now();
    const std::string expected = freshChart(args);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    ASSERT_NE(expected.find("#BPMS:0.000=120.000;"), std::string::npos);

    const char *given = std::getenv("STEPCHART_TEST_SEED");
    const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                                           : std::random_device{}();
    std::printf("STEPCHART_TEST_SEED=%u (a run takes %.2f s)\n", seed, seconds);
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> moment(0.0, seconds * 1.1);
    int stoppedHalfway = 0;
    bool first = true;
    for (const int signal :
         {SIGINT, SIGTERM, SIGINT, SIGTERM, SIGKILL, SIGKILL, SIGKILL, SIGKILL, SIGKILL}) {
        cli::TempFolder folder;
        writeBytes(folder.path / "my.sm", plantedChart);
        const double after = first ? 0.0 : moment(random);
        first = false;
        SCOPED_TRACE("seed " + std::to_string(seed) + ", signal " + std::to_string(signal) + " " +
                     std::to_string(after) + " s after the partial file appeared");
        const pid_t pid = start(folder.path, args);
        const bool reading = partialFileAppears(folder.path);
        std::this_thread::sleep_for(std::chrono::duration<double>(after));
        kill(pid, signal);
        const int status = waitFor(pid);
        ASSERT_TRUE(reading) << "the run made no partial file";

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
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
            EXPECT_EQ(chart, expected);
        }
        // A later run pays no heed to anything a killed one left.
        const auto again = cli::run(folder.path, args);
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.file, expected);
    }
    EXPECT_GT(stoppedHalfway, 0) << "no signal stopped a run halfway";
}

// The moment around the rename, held still by the test build's pause: an
// interruption just before the hold ends the run as interrupted with the
// old chart and no partial file; one inside it (the rename not yet made)
// waits, and the run finishes with the new chart.
TEST(ChartFile, ASignalAtTheRenameEndsWithTheOldOrTheNewChart) {
    const Args args{signalWav.string(), "1000"};
    const std::string expected = freshChart(args);
    struct Case {
        const char *pause;
        int signal;
        bool finished;
    };
    for (const Case &c : {Case{"before-hold", SIGTERM, false}, Case{"before-hold", SIGINT, false},
                          Case{"after-hold", SIGTERM, true}, Case{"after-hold", SIGINT, true},
                          Case{"after-hold", SIGHUP, true}}) {
        SCOPED_TRACE(std::string(c.pause) + ", signal " + std::to_string(c.signal));
        cli::TempFolder folder;
        writeBytes(folder.path / "my.sm", plantedChart);
        Pipe err;
        const pid_t pid = start(folder.path, args,
                                {.binary = STEPCHART_SEAMED_BINARY,
                                 .env = {std::string("STEPCHART_TEST_PAUSE=") + c.pause},
                                 .err = err.ends[1]});
        err.closeWrite();
        const std::string paused = err.firstLine();
        kill(pid, c.signal);
        const int status = waitFor(pid);
        ASSERT_EQ(paused, std::string("paused ") + c.pause);
        if (c.finished) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
            EXPECT_EQ(cli::readFile(folder.path / "my.sm"), expected);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << describe(status);
            EXPECT_EQ(cli::readFile(folder.path / "my.sm"), plantedChart);
        }
        EXPECT_EQ(cli::partialFiles(folder.path), "");
    }
}

// A run that runs out of memory (test build: a chosen stage throws
// std::bad_alloc) says so, fails with status -1, leaves the earlier chart as
// it was and removes its partial file.
class OutOfMemory : public ::testing::TestWithParam<const char *> {};

TEST_P(OutOfMemory, FailsTheRunAndLeavesTheOldChart) {
    cli::TempFolder folder;
    writeBytes(folder.path / "my.sm", plantedChart);
    const auto result =
        cli::runCommand(folder.path, {STEPCHART_SEAMED_BINARY, signalWav.string(), "1000"},
                        {std::string("STEPCHART_TEST_THROW=") + GetParam()}, 60);
    EXPECT_EQ(result.status, 255) << result.err;
    EXPECT_EQ(result.err, "stepchart: out of memory\n");
    EXPECT_EQ(cli::readFile(folder.path / "my.sm"), plantedChart);
    EXPECT_EQ(cli::partialFiles(folder.path), "");
}

INSTANTIATE_TEST_SUITE_P(ChartFile, OutOfMemory, ::testing::Values("rows", "text"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param);
                         });

// Each step of the commit that can fail (test build: STEPCHART_TEST_FAIL
// makes it fail as a disk would) fails the run with the reason, status -1,
// the earlier chart as it was (or none, when there was none) and no partial
// file; the rows echoed before are no promise. The write's failure is the
// full disk that any user can meet.
struct CommitFailure {
    const char *step;
    int error;
};

void PrintTo(const CommitFailure &c, std::ostream *out) { *out << c.step; }

class FailedCommit : public ::testing::TestWithParam<CommitFailure> {};

TEST_P(FailedCommit, LeavesTheOldChart) {
    const CommitFailure &c = GetParam();
    for (const bool planted : {true, false}) {
        SCOPED_TRACE(planted ? "an earlier chart" : "no earlier chart");
        cli::TempFolder folder;
        if (planted)
            writeBytes(folder.path / "my.sm", plantedChart);
        const auto result =
            cli::runCommand(folder.path, {STEPCHART_SEAMED_BINARY, signalWav.string(), "1000"},
                            {std::string("STEPCHART_TEST_FAIL=") + c.step}, 60);
        EXPECT_EQ(result.status, 255) << result.err;
        EXPECT_EQ(result.err, std::string("stepchart: my.sm: ") + std::strerror(c.error) + "\n");
        EXPECT_EQ(result.out.rfind("00000   ////Volume left=16384 right=16384\r\n", 0), 0u);
        EXPECT_EQ(cli::chartSnapshot(folder.path), planted ? "file: " + plantedChart : "absent");
        EXPECT_EQ(cli::partialFiles(folder.path), "");
    }
}

INSTANTIATE_TEST_SUITE_P(ChartFile, FailedCommit,
                         ::testing::Values(CommitFailure{"write", ENOSPC},
                                           CommitFailure{"fsync", EIO},
                                           CommitFailure{"close", EDQUOT},
                                           CommitFailure{"rename", EPERM}),
                         [](const ::testing::TestParamInfo<CommitFailure> &info) {
                             return std::string(info.param.step);
                         });

// The echo is a copy for the eyes: whatever becomes of it, my.sm gets the
// bytes of a run whose echo went through, and no partial file stays. A
// reader that stops after the first row (a pipe into head) ends the run as
// SIGPIPE ends such programs, status 141 in the shell, or, where the caller
// ignores that signal, with -1 and the reason; an echo that cannot be
// written at all (a full disk) ends with -1 and the reason.
TEST(ChartFile, AnEchoCutShortStillWritesTheChart) {
    cli::TempFolder songs;
    // Half an hour at 120 BPM: 3,600 rows, far more than a pipe holds.
    const Args args{longSong(songs.path, 30).string(), "1000"};
    const std::string expected = freshChart(args);
    ASSERT_NE(expected.find("#BPMS:0.000=120.000;"), std::string::npos);

    struct Case {
        const char *name;
        bool pipe; // else standard output is /dev/full
        bool ignorePipeSignal;
        int signal;      // the signal that ends the run, or 0
        std::string err; // for a run that exits
    };
    for (const Case &c :
         {Case{"pipe closed after a row", true, false, SIGPIPE, ""},
          Case{"pipe closed, SIGPIPE ignored", true, true, 0,
               std::string("stepchart: standard output: ") + std::strerror(EPIPE) + "\n"},
          Case{"standard output on a full disk", false, false, 0,
               std::string("stepchart: standard output: ") + std::strerror(ENOSPC) + "\n"}}) {
        SCOPED_TRACE(c.name);
        cli::TempFolder folder;
        writeBytes(folder.path / "my.sm", plantedChart);
        Pipe out, err;
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        const pid_t pid = start(folder.path, args,
                                {.out = c.pipe ? out.ends[1] : full,
                                 .err = err.ends[1],
                                 .ignorePipeSignal = c.ignorePipeSignal});
        close(full);
        out.closeWrite();
        err.closeWrite();
        if (c.pipe) {
            const std::string row = out.firstLine();
            EXPECT_EQ(row.rfind("00000   ////Volume left=", 0), 0u) << row;
        }
        out.closeRead();
        const std::string message = err.all();
        const int status = waitFor(pid);

        if (c.signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << describe(status);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << describe(status);
        }
        EXPECT_EQ(message, c.err);
        EXPECT_TRUE(cli::readFile(folder.path / "my.sm") == expected) << "my.sm is not the chart";
        EXPECT_EQ(cli::partialFiles(folder.path), "");
    }
}

// The read position of the program's descriptor on `song`, or -1.
long long readPosition(pid_t pid, const fs::path &song) {
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(fds, error)) {
        if (fs::read_symlink(entry.path(), error) != song)
            continue;
        std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" +
                           entry.path().filename().string());
        std::string key;
        long long position = -1;
        if (info >> key >> position && key == "pos:")
            return position;
    }
    return -1;
}

// A song cut while it is read (its length measured, its tempo pass under
// way, the cut halfway between where that pass is and the end): the run
// fails with the library's message and code, status -1, and my.sm stays as
// it was. The moment is found by watching the program's read position in
// /proc: opening the song reads its first bytes, measuring its length its
// last ones, and only the tempo pass reads the rest, a block at a time from
// the start. The program is stopped while the song is cut, so that the cut
// is sure to lie ahead of it.
TEST(ChartFile, ASongCutWhileItIsReadFailsTheRun) {
    cli::TempFolder folder, outFolder;
    const fs::path song = fs::canonical(longSong(folder.path, 60));
    const auto size = static_cast<long long>(fs::file_size(song));
    writeBytes(folder.path / "my.sm", plantedChart);
    const fs::path outPath = outFolder.path / "stdout";
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    const pid_t pid = start(folder.path, {song.string(), "1000"}, {.out = out});
    close(out);
    const auto inTempoPass = [&](long long position) {
        return position > 65536 && position < size * 8 / 10;
    };
    long long cutAt = -1;
    const auto begun = std::chrono::steady_clock::now();
    while (cutAt < 0 && std::chrono::steady_clock::now() - begun < std::chrono::seconds(60)) {
        if (inTempoPass(readPosition(pid, song))) {
            kill(pid, SIGSTOP);
            const long long stopped = readPosition(pid, song);
            if (inTempoPass(stopped)) {
                // On a frame's edge: the samples, two bytes each, start at byte 44.
                cutAt = (stopped + size) / 2 / 2 * 2;
                fs::resize_file(song, static_cast<std::uintmax_t>(cutAt));
            }
            kill(pid, SIGCONT);
        }
        siginfo_t ended{};
        if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            ended.si_pid == pid)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const int status = waitFor(pid);
    ASSERT_GE(cutAt, 0) << "never saw the tempo pass under way";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255)
        << describe(status) << ", cut at " << cutAt;
    EXPECT_EQ(cli::readFile(outPath), "BASS_FX_BPM_DecodeGet\r\n(error code: 7)");
    EXPECT_EQ(cli::readFile(folder.path / "my.sm"), plantedChart);
    EXPECT_EQ(cli::partialFiles(folder.path), "");
}

} // namespace
