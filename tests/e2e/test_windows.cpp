// The Windows build, stepchart.exe, run under Wine against the Linux build of
// the same source: the same bytes for every song at every threshold, the same
// ends for what goes wrong, and what only Windows brings (UTF-16 arguments,
// \\?\ paths, its own error texts, a C runtime that would add CRs) checked on
// its own. Wine that cannot start fails these tests; it never skips them.
#include "tests/e2e/cli_harness.h"
#include "tests/e2e/wine_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

#define ASSERT_WINE_STARTS(as)                                                                     \
    do {                                                                                           \
        const std::string problem = wine::start(as);                                               \
        ASSERT_TRUE(problem.empty()) << "Wine cannot run the Windows build: " << problem;          \
    } while (0)

const fs::path demo = fs::path(STEPCHART_SOURCE_DIR) / "examples" / "demo.ogg";
const std::string usage = "usage: stepchart SONG THRESHOLD\n";
const std::string plantedChart = "////an earlier chart\r\n#NOTES:\r\n";

// Standard error stays a text stream on Windows, so its lines end in CR LF
// there; the messages themselves are compared.
std::string unixLines(const std::string &text) {
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            lines += text[i];
    return lines;
}

std::string firstDifference(const std::string &windows, const std::string &linux) {
    return cli::firstDifference(windows, linux, "Windows", "Linux");
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

void writeBytes(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The name under which a song is swept: its own where a Windows folder can
// hold it, else with each character Windows refuses (and a trailing blank or
// dot) made '_'. The sweep compares what the song's bytes give; the names
// themselves are the business of the name tests below.
std::string holdableName(std::string name) {
    for (char &c : name)
        if (static_cast<unsigned char>(c) < 32 ||
            std::string("<>:\"/\\|?*").find(c) != std::string::npos)
            c = '_';
    if (!name.empty() && (name.back() == ' ' || name.back() == '.'))
        name.back() = '_';
    return name;
}

std::vector<fs::path> filesIn(const fs::path &folder) {
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(folder))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// The demo clip, the project's own test audio and, where the shared corpus
// is, its format folders; a folder that should be there and is not becomes
// a row of its own, which fails.
struct Songs {
    std::vector<fs::path> songs;
    std::vector<fs::path> missingFolders;
};

Songs sweepSongs() {
    std::vector<fs::path> folders;
    const std::string list = STEPCHART_SONG_FOLDERS;
    for (std::size_t start = 0; start <= list.size();) {
        const std::size_t end = std::min(list.find('|', start), list.size());
        if (end > start)
            folders.emplace_back(list.substr(start, end - start));
        start = end + 1;
    }
    const fs::path corpusFormats = fs::path(STEPCHART_CORPUS_DIR) / "formats";
    if (fs::is_directory(corpusFormats))
        for (const char *sub : {"gen", "hostile", "thirdparty"})
            folders.push_back(corpusFormats / sub);

    Songs all{{demo}, {}};
    for (const fs::path &folder : folders) {
        if (!fs::is_directory(folder)) {
            all.missingFolders.push_back(folder);
            continue;
        }
        for (const fs::path &file : filesIn(folder))
            all.songs.push_back(file);
    }
    return all;
}

// One run of each build: a song at a threshold (or a folder that is missing).
struct SweepRow {
    fs::path song;
    std::size_t songIndex;
    std::string threshold;
    bool folderMissing = false;
};

std::vector<SweepRow> sweepRows() {
    std::vector<SweepRow> rows;
    const Songs all = sweepSongs();
    for (std::size_t i = 0; i < all.songs.size(); ++i)
        for (const char *threshold : {"0", "20000", "32768"})
            rows.push_back({all.songs[i], i, threshold});
    for (std::size_t i = 0; i < all.missingFolders.size(); ++i)
        rows.push_back({all.missingFolders[i], all.songs.size() + i, "", true});
    return rows;
}

void PrintTo(const SweepRow &row, std::ostream *os) { *os << row.song << " at " << row.threshold; }

class SameBytesAsLinux : public testing::TestWithParam<SweepRow> {};

TEST_P(SameBytesAsLinux, ForSongAndThreshold) {
    const fs::path &song = GetParam().song;
    ASSERT_FALSE(GetParam().folderMissing)
        << "no folder " << song << ": the build makes the test audio, the tree holds the rest";
    ASSERT_WINE_STARTS(std::nullopt);
    const std::string &threshold = GetParam().threshold;
    // Copied and given by its bare name: the path text is the same on both.
    cli::TempFolder folder;
    const std::string name = holdableName(song.filename().string());
    fs::copy_file(song, folder.path / name);
    const cli::Outcome windows = wine::run(folder.path, {name, threshold});
    fs::remove(folder.path / "my.sm");
    const cli::Outcome linux = cli::run(folder.path, {name, threshold});

    EXPECT_EQ(windows.status, linux.status);
    EXPECT_EQ(windows.file.has_value(), linux.file.has_value())
        << "my.sm made only on " << (windows.file ? "Windows" : "Linux");
    if (windows.file && linux.file) {
        EXPECT_EQ(firstDifference(*windows.file, *linux.file), "") << "my.sm";
    }
    EXPECT_EQ(firstDifference(windows.out, linux.out), "") << "standard output";
    EXPECT_EQ(firstDifference(unixLines(windows.err), linux.err), "") << "standard error";
}

// The song's place in the list, its name and the threshold, for ctest to
// show which run differs.
std::string rowName(const testing::TestParamInfo<SweepRow> &info) {
    std::string name = std::to_string(info.param.songIndex) + "_";
    for (const char c : info.param.song.filename().string())
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return info.param.folderMissing ? name + "_folder_missing"
                                    : name + "_at_" + info.param.threshold;
}

INSTANTIATE_TEST_SUITE_P(Windows, SameBytesAsLinux, testing::ValuesIn(sweepRows()), rowName);

// Where a song is placed and how it is named to each build: the argument for
// Windows and for Linux, for the same file.
struct Placed {
    std::string windowsArg;
    std::string linuxArg;
};

// Folders of `length` characters, nested until the whole path is longer
// than `atLeast`; the song keeps its extension.
fs::path deepPath(const fs::path &folder, const fs::path &song, std::size_t atLeast) {
    fs::path path = folder;
    for (char c = 'a'; path.string().size() + 100 <= atLeast; ++c)
        path /= std::string(200, c);
    return path / (std::string(100, 's') + song.extension().string());
}

struct PathCase {
    const char *name;
    std::function<Placed(const fs::path &folder, const fs::path &song)> place;
};

const PathCase pathCases[] = {
    {"non-ASCII name",
     [](const fs::path &folder, const fs::path &song) {
         const std::string name = "Ünïcødé 曲" + song.extension().string();
         fs::copy_file(song, folder / name);
         return Placed{name, name};
     }},
    {"drive letter and backslashes",
     [](const fs::path &folder, const fs::path &song) {
         fs::copy_file(song, folder / song.filename());
         return Placed{wine::windowsPath(folder / song.filename()),
                       (folder / song.filename()).string()};
     }},
    {"\\\\?\\ path over 260 characters",
     [](const fs::path &folder, const fs::path &song) {
         const fs::path path = deepPath(folder, song, 300);
         fs::create_directories(path.parent_path());
         fs::copy_file(song, path);
         return Placed{"\\\\?\\" + wine::windowsPath(path), path.string()};
     }},
    // libsndfile takes names up to about 1 KB; past that the engine opens
    // the file itself and hands libsndfile a descriptor.
    {"\\\\?\\ path over 1100 characters",
     [](const fs::path &folder, const fs::path &song) {
         const fs::path path = deepPath(folder, song, 1100);
         fs::create_directories(path.parent_path());
         fs::copy_file(song, path);
         return Placed{"\\\\?\\" + wine::windowsPath(path), path.string()};
     }},
};

// One song for each way a song is opened: libsndfile, libmpg123, libopenmpt.
std::vector<fs::path> pathSongs() {
    return {demo, cli::testAudio() / "gen/mp3-cbr128-44k-stereo.mp3",
            cli::testAudio() / "modules/hiscreen.mod"};
}

TEST(Windows, NamesArriveAsUtf8AndLongPathsOpen) {
    ASSERT_WINE_STARTS(std::nullopt);
    for (const fs::path &song : pathSongs()) {
        for (const PathCase &c : pathCases) {
            SCOPED_TRACE(song.filename().string() + ", " + c.name);
            cli::TempFolder folder;
            const Placed placed = c.place(folder.path, song);
            const cli::Outcome windows = wine::run(folder.path, {placed.windowsArg, "20000"});
            fs::remove(folder.path / "my.sm");
            const cli::Outcome linux = cli::run(folder.path, {placed.linuxArg, "20000"});

            ASSERT_EQ(windows.status, 0) << windows.out << windows.err;
            ASSERT_EQ(linux.status, 0) << linux.out << linux.err;
            EXPECT_EQ(windows.err, "");
            ASSERT_TRUE(windows.file.has_value());
            // The argument's text, as UTF-8, in the comment line and #MUSIC.
            const auto lines = cli::crlfLines(*windows.file);
            ASSERT_GT(lines.size(), 12u);
            EXPECT_EQ(lines[0].rfind("////file name - " + placed.windowsArg + " \t", 0), 0u)
                << lines[0];
            EXPECT_EQ(lines[12], "#MUSIC:" + placed.windowsArg + ";");
            EXPECT_EQ(firstDifference(replaceAll(*windows.file, placed.windowsArg, "SONG"),
                                      replaceAll(*linux.file, placed.linuxArg, "SONG")),
                      "");
            EXPECT_EQ(firstDifference(windows.out, linux.out), "");
        }
    }
}

// The C runtime writes "\n" as CR LF on a stream in text mode: a CR LF of the
// program's own would come out as CR CR LF.
TEST(Windows, LineEndsAreOneCrLfOnStandardOutputAndInTheChart) {
    ASSERT_WINE_STARTS(std::nullopt);
    cli::TempFolder folder;
    fs::copy_file(demo, folder.path / "demo.ogg");
    const cli::Outcome windows = wine::run(folder.path, {"demo.ogg", "0"});
    ASSERT_EQ(windows.status, 0) << windows.err;
    ASSERT_TRUE(windows.file.has_value());
    for (const std::string *bytes : {&windows.out, &*windows.file}) {
        ASSERT_GT(cli::crlfLines(*bytes).size(), 8u);
        EXPECT_EQ(bytes->find("\r\r"), std::string::npos);
        std::size_t crs = 0;
        std::size_t lfs = 0;
        for (std::size_t i = 0; i < bytes->size(); ++i) {
            crs += (*bytes)[i] == '\r';
            lfs += (*bytes)[i] == '\n';
            if ((*bytes)[i] == '\n') {
                EXPECT_TRUE(i > 0 && (*bytes)[i - 1] == '\r') << "a bare LF at byte " << i;
            }
        }
        EXPECT_EQ(crs, lfs);
    }
}

// Kept: run twice, an earlier chart stays byte for byte, and without one
// none appears.
enum class Chart { Absent, Untouched, Kept };

struct Failure {
    const char *name;
    // Makes the case's files in the folder; returns the arguments.
    std::function<Args(const fs::path &)> prepare;
    int status;
    std::optional<std::string> out; // unchecked when empty, beyond matching Linux
    std::string err;                // with Unix line ends
    Chart chart;
    // Linux gives the same message; my.sm's messages name the system's
    // reason, in each system's words.
    bool sameMessage = true;
    // my.sm loses its write permission, so that Wine shows the exe a
    // read-only file. Not run on Linux here: as root it would write anyway.
    bool readOnlyChart = false;
    // The folder is a file system of its own with no room beside my.sm.
    bool smallDisk = false;
};

std::string cannotOpen(int code) {
    return "Can't open file\r\n(error code: " + std::to_string(code) + ")";
}

Args withDemo(const fs::path &folder) {
    fs::copy_file(demo, folder / "demo.ogg");
    return {"demo.ogg", "0"};
}

const Failure failures[] = {
    {"no arguments", [](const fs::path &) { return Args{}; }, 2, "", usage, Chart::Absent},
    {"one argument, an earlier chart",
     [](const fs::path &f) {
         writeBytes(f / "my.sm", plantedChart);
         return Args{"demo.ogg"};
     },
     2, "", usage, Chart::Untouched},
    {"missing song",
     [](const fs::path &) {
         return Args{"no such song.ogg", "20000"};
     },
     255, cannotOpen(2), "stepchart: no such song.ogg: no such file, or not a regular file\n",
     Chart::Kept},
    {"folder as the song",
     [](const fs::path &f) {
         fs::create_directory(f / "album.ogg");
         return Args{"album.ogg", "0"};
     },
     255, cannotOpen(2), "stepchart: album.ogg: no such file, or not a regular file\n",
     Chart::Kept},
    {"text named .ogg",
     [](const fs::path &f) {
         writeBytes(f / "notes.ogg", "not a song at all\r\n");
         return Args{"notes.ogg", "0"};
     },
     255, cannotOpen(41), "stepchart: notes.ogg: not a format it reads\n", Chart::Kept},
    {"empty file",
     [](const fs::path &f) {
         writeBytes(f / "empty.wav", "");
         return Args{"empty.wav", "0"};
     },
     255, cannotOpen(41), "stepchart: empty.wav: not a format it reads\n", Chart::Kept},
    {"my.sm is a folder",
     [](const fs::path &f) {
         fs::create_directory(f / "my.sm");
         return withDemo(f);
     },
     255, "", "stepchart: my.sm: Access denied\n", Chart::Untouched, false},
    {"my.sm read-only",
     [](const fs::path &f) {
         writeBytes(f / "my.sm", plantedChart);
         return withDemo(f);
     },
     255, "", "stepchart: my.sm: Access denied\n", Chart::Untouched, false, true},
    {"the disk fills while the chart is written",
     [](const fs::path &f) {
         writeBytes(f / "my.sm", plantedChart);
         return Args{demo.string(), "0"};
     },
     255, std::nullopt, "stepchart: my.sm: Disk full\n", Chart::Untouched, false, false, true},
    // The rows are echoed before the chart is written; the loss shows there.
    {"my.sm leads to a full disk",
     [](const fs::path &f) {
         fs::create_symlink("/dev/full", f / "my.sm");
         return withDemo(f);
     },
     255, std::nullopt, "stepchart: my.sm: Disk full\n", Chart::Untouched, false},
};

// What the run leaves of my.sm; and no partial file beside it.
void expectChart(const Failure &c, const fs::path &folder, const std::string &before,
                 bool planted) {
    switch (c.chart) {
    case Chart::Absent:
        EXPECT_EQ(cli::chartSnapshot(folder), "absent");
        break;
    case Chart::Untouched:
        EXPECT_EQ(cli::chartSnapshot(folder), before);
        break;
    case Chart::Kept:
        EXPECT_EQ(cli::chartSnapshot(folder), planted ? "file: " + plantedChart : "absent");
        break;
    }
    EXPECT_EQ(cli::partialFiles(folder), "");
}

// A run that succeeds replaces an earlier chart with exactly the bytes of a
// fresh Linux run, through the partial file, which is gone afterwards.
TEST(Windows, EarlierChartIsReplacedWhole) {
    ASSERT_WINE_STARTS(std::nullopt);
    cli::TempFolder fresh;
    fs::copy_file(demo, fresh.path / "demo.ogg");
    const cli::Outcome linux = cli::run(fresh.path, {"demo.ogg", "8000"});
    ASSERT_EQ(linux.status, 0);

    cli::TempFolder folder;
    fs::copy_file(demo, folder.path / "demo.ogg");
    writeBytes(folder.path / "my.sm", plantedChart);
    const cli::Outcome windows = wine::run(folder.path, {"demo.ogg", "8000"});
    EXPECT_EQ(windows.status, 0) << windows.err;
    ASSERT_TRUE(windows.file.has_value());
    EXPECT_EQ(firstDifference(*windows.file, *linux.file), "");
    EXPECT_EQ(cli::partialFiles(folder.path), "");
}

// A virus scanner or an indexer opens a file as soon as it is written,
// without sharing its deletion: the rename over my.sm then fails for a
// moment with a sharing or access error. hold_chart.exe does that to my.sm
// and the partial file and lets go after a tenth of a second; the run's
// first two attempts fail, and it tries again until the rename gets
// through, with the bytes of a Linux run.
TEST(Windows, ARenameRefusedForAMomentIsTriedAgain) {
    ASSERT_WINE_STARTS(std::nullopt);
    ASSERT_TRUE(fs::is_regular_file(STEPCHART_HOLD_CHART_EXE))
        << "no hold_chart.exe at \"" STEPCHART_HOLD_CHART_EXE
           "\" (it needs x86_64-w64-mingw32-gcc: "
           "scripts/install-deps windows, then configure again)";
    cli::TempFolder fresh;
    fs::copy_file(demo, fresh.path / "demo.ogg");
    const cli::Outcome linux = cli::run(fresh.path, {"demo.ogg", "8000"});
    ASSERT_EQ(linux.status, 0);

    cli::TempFolder folder, holderFolder;
    fs::copy_file(demo, folder.path / "demo.ogg");
    writeBytes(folder.path / "my.sm", plantedChart);
    const fs::path marker = holderFolder.path / "holding";
    cli::Outcome held;
    std::atomic<bool> holderEnded = false;
    std::thread holder([&] {
        held = wine::runProgram(holderFolder.path, STEPCHART_HOLD_CHART_EXE,
                                {wine::windowsPath(folder.path), wine::windowsPath(marker)});
        holderEnded = true;
    });
    for (int i = 0; i < 600 && !fs::exists(marker) && !holderEnded; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool holding = fs::exists(marker);
    const cli::Outcome windows =
        holding ? wine::run(folder.path, {"demo.ogg", "8000"}) : cli::Outcome{};
    holder.join();
    ASSERT_TRUE(holding) << "hold_chart.exe did not start: " << held.out << held.err;
    EXPECT_EQ(held.status, 0) << held.out << held.err;
    EXPECT_EQ(unixLines(held.out), "held my.sm and the partial file\n");
    EXPECT_EQ(windows.status, 0) << windows.err;
    EXPECT_EQ(windows.err, "");
    ASSERT_TRUE(windows.file.has_value());
    EXPECT_EQ(firstDifference(*windows.file, *linux.file), "");
    EXPECT_EQ(cli::partialFiles(folder.path), "");
}

TEST(Windows, FailuresEndAsOnLinux) {
    ASSERT_WINE_STARTS(std::nullopt);
    // Root writes to read-only files: Wine run as root would too. The
    // read-only case runs as an unprivileged user, with a prefix of its own.
    const auto nobody = cli::unprivileged();

    std::vector<std::pair<const Failure *, bool>> runs; // each case, and whether a chart is planted
    for (const Failure &c : failures) {
        runs.emplace_back(&c, false);
        if (c.chart == Chart::Kept)
            runs.emplace_back(&c, true);
    }
    for (const auto &[failure, planted] : runs) {
        const Failure &c = *failure;
        SCOPED_TRACE(std::string(c.name) + (planted ? ", an earlier chart" : ""));
        cli::TempFolder folder;
        std::optional<cli::SmallDisk> disk;
        if (c.smallDisk) {
            disk.emplace(folder.path, 4096);
            ASSERT_TRUE(disk->mounted) << "cannot mount a small file system here (needs root)";
        }
        if (planted)
            writeBytes(folder.path / "my.sm", plantedChart);
        Args args = c.prepare(folder.path);
        if (c.smallDisk)
            args[0] = wine::windowsPath(args[0]);
        std::optional<cli::Identity> as;
        if (c.readOnlyChart) {
            ASSERT_TRUE(cli::permissionsHold(nobody))
                << "no user here for whom a read-only file stays read-only";
            if (nobody) {
                as = nobody;
                ASSERT_WINE_STARTS(as);
                for (const auto &entry : fs::recursive_directory_iterator(folder.path))
                    ASSERT_EQ(lchown(entry.path().c_str(), nobody->uid, nobody->gid), 0);
                ASSERT_EQ(chown(folder.path.c_str(), nobody->uid, nobody->gid), 0);
            }
            ASSERT_EQ(chmod((folder.path / "my.sm").c_str(), 0444), 0);
        }
        const std::string before = cli::chartSnapshot(folder.path);
        const cli::Outcome windows = wine::run(folder.path, args, as);
        EXPECT_EQ(windows.status, c.status) << windows.out << windows.err;
        if (c.out) {
            EXPECT_EQ(windows.out, *c.out);
        }
        EXPECT_EQ(unixLines(windows.err), c.err);
        expectChart(c, folder.path, before, planted);

        if (!c.readOnlyChart) {
            cli::TempFolder twin;
            std::optional<cli::SmallDisk> twinDisk;
            if (c.smallDisk)
                twinDisk.emplace(twin.path, 4096);
            if (planted)
                writeBytes(twin.path / "my.sm", plantedChart);
            const Args linuxArgs = c.prepare(twin.path);
            const std::string linuxBefore = cli::chartSnapshot(twin.path);
            const cli::Outcome linux = cli::run(twin.path, linuxArgs);
            EXPECT_EQ(linux.status, c.status);
            EXPECT_EQ(firstDifference(windows.out, linux.out), "");
            if (c.sameMessage) {
                EXPECT_EQ(linux.err, c.err);
            }
            expectChart(c, twin.path, linuxBefore, planted);
        }
    }
}

} // namespace
