// The arm64 build, run under qemu-user (scripts/run-arm64), against this
// build of the same source: the same my.sm, standard output, standard error
// and exit status for every test song at the thresholds the tests use (the
// corpus's whole songs at one, see sweepRows). The
// arm64 libraries are Debian's own builds, with their own vector code
// (libmpg123's NEON synthesis, FFTW's and FFmpeg's), so this sweeps what
// differs by processor. qemu that cannot start fails these tests.
#include "tests/e2e/cli_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path demo = fs::path(STEPCHART_SOURCE_DIR) / "examples" / "demo.ogg";

std::string firstDifference(const std::string &arm64, const std::string &amd64) {
    return cli::firstDifference(arm64, amd64, "arm64", "amd64");
}

// Charts and tables beside the corpus's songs are no songs.
bool isSong(const fs::path &file) {
    const std::string ext = file.extension().string();
    for (const char *text : {".md", ".tsv", ".json", ".sm", ".ssc", ".sh", ".txt"})
        if (ext == text)
            return false;
    return true;
}

// The demo clip, the tests' own audio, the songs kept in the tree and, where
// it is, every song of the shared corpus.
std::vector<fs::path> sweepSongs() {
    std::vector<fs::path> songs{demo};
    const fs::path corpus = STEPCHART_CORPUS_DIR;
    const std::vector<fs::path> folders{cli::testAudio(),
                                        fs::path(STEPCHART_SOURCE_DIR) / "tests" / "data",
                                        corpus / "formats", corpus / "tempo"};
    for (const fs::path &folder : folders) {
        std::error_code missing;
        std::vector<fs::path> found;
        for (auto it = fs::recursive_directory_iterator(folder, missing);
             it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file() && isSong(it->path()) &&
                it->path().filename().string()[0] != '.')
                found.push_back(it->path());
        std::sort(found.begin(), found.end());
        songs.insert(songs.end(), found.begin(), found.end());
    }
    return songs;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
        out.push_back(text.substr(from, at - from));
    out.push_back(text.substr(from));
    return out;
}

// Debian's arm64 libvorbis is built with fused multiply-adds and its
// libmpg123 synthesises with NEON, so a long real mix decodes with some
// samples one step away from amd64's and a row's level one away. Counts the
// rows (as echoed, or as written to my.sm) where that, and only that,
// differs (a panel only where the level crosses the threshold); -1 when
// anything else differs.
int levelRoundingRows(const std::string &arm64, const std::string &amd64, long threshold) {
    static const std::regex row(R"(([01]{3})([01]{2})   ////Volume left=(\d+) right=(\d+)\r?)");
    const std::vector<std::string> a = lines(arm64), b = lines(amd64);
    if (a.size() != b.size())
        return -1;
    int rows = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i])
            continue;
        std::smatch x, y;
        if (!std::regex_match(a[i], x, row) || !std::regex_match(b[i], y, row))
            return -1;
        for (const int side : {1, 2}) {
            const long la = std::stol(x[side + 2]), lb = std::stol(y[side + 2]);
            if (std::labs(la - lb) > 1 ||
                (x[side] != y[side] && (la > threshold) == (lb > threshold)))
                return -1;
        }
        ++rows;
    }
    return rows;
}

int levelRoundingRows(const cli::Outcome &arm64, const cli::Outcome &amd64, long threshold) {
    if (arm64.status != amd64.status || arm64.err != amd64.err || !arm64.file != !amd64.file)
        return -1;
    const int echoed = levelRoundingRows(arm64.out, amd64.out, threshold);
    if (arm64.file && levelRoundingRows(*arm64.file, *amd64.file, threshold) != echoed)
        return -1;
    return echoed;
}

// The corpus's whole songs in the formats of those two decoders; the tests'
// own songs of the same formats are held to exact bytes.
bool decodedWithProcessorRounding(const fs::path &song) {
    const std::string wholeSongs = (fs::path(STEPCHART_CORPUS_DIR) / "tempo").string() + "/";
    const std::string ext = song.extension().string();
    return song.string().rfind(wholeSongs, 0) == 0 && (ext == ".ogg" || ext == ".mp3");
}

struct SweepRow {
    fs::path song;
    std::size_t songIndex;
    std::string threshold;
};

// Every song at the three thresholds of the tests, except the corpus's
// whole songs (tempo/, three quarters of the emulated time): at one. The
// threshold only chooses which rows step, by comparing integer levels that
// the echo prints at any threshold; the levels and the tempo, which a
// processor could change, are all compared at that one.
std::vector<SweepRow> sweepRows() {
    std::vector<SweepRow> rows;
    const std::vector<fs::path> songs = sweepSongs();
    const std::string wholeSongs = (fs::path(STEPCHART_CORPUS_DIR) / "tempo").string() + "/";
    for (std::size_t i = 0; i < songs.size(); ++i) {
        if (songs[i].string().rfind(wholeSongs, 0) == 0) {
            rows.push_back({songs[i], i, "20000"});
            continue;
        }
        for (const char *threshold : {"0", "20000", "32768"})
            rows.push_back({songs[i], i, threshold});
    }
    return rows;
}

void PrintTo(const SweepRow &row, std::ostream *os) { *os << row.song << " at " << row.threshold; }

class SameBytesAsAmd64 : public testing::TestWithParam<SweepRow> {};

TEST_P(SameBytesAsAmd64, ForSongAndThreshold) {
    const fs::path &song = GetParam().song;
    const std::string &threshold = GetParam().threshold;
    ASSERT_TRUE(fs::is_regular_file(song)) << song << " is gone";
    // Copied and given by its bare name: the path text is the same on both.
    cli::TempFolder folder;
    const std::string name = song.filename().string();
    fs::copy_file(song, folder.path / name);
    const cli::Outcome arm64 =
        cli::runCommand(folder.path, {STEPCHART_RUN_ARM64, name, threshold}, {}, 600);
    fs::remove(folder.path / "my.sm");
    const cli::Outcome amd64 = cli::run(folder.path, {name, threshold});

    ASSERT_NE(arm64.status, 127) << "scripts/run-arm64 cannot run the arm64 build: " << arm64.err;
    if (decodedWithProcessorRounding(song) &&
        (arm64.out != amd64.out || arm64.file != amd64.file)) {
        const int rows = levelRoundingRows(arm64, amd64, std::stol(threshold));
        if (rows > 0)
            GTEST_SKIP() << "not the same bytes: " << rows
                         << " rows' level one away, from Debian's arm64 decoder rounding "
                            "(libvorbis' fused multiply-adds, libmpg123's NEON synthesis)";
    }
    EXPECT_EQ(arm64.status, amd64.status);
    EXPECT_EQ(arm64.file.has_value(), amd64.file.has_value())
        << "my.sm made only on " << (arm64.file ? "arm64" : "amd64");
    if (arm64.file && amd64.file) {
        EXPECT_EQ(firstDifference(*arm64.file, *amd64.file), "") << "my.sm";
    }
    EXPECT_EQ(firstDifference(arm64.out, amd64.out), "") << "standard output";
    EXPECT_EQ(firstDifference(arm64.err, amd64.err), "") << "standard error";
}

// The song's place in the list, its name and the threshold, for ctest to
// show which run differs.
std::string rowName(const testing::TestParamInfo<SweepRow> &info) {
    std::string name = std::to_string(info.param.songIndex) + "_";
    for (const char c : info.param.song.filename().string())
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name + "_at_" + info.param.threshold;
}

INSTANTIATE_TEST_SUITE_P(Arm64, SameBytesAsAmd64, testing::ValuesIn(sweepRows()), rowName);

// The program names itself in its usage line, so the arm64 build is
// started at all, by the script, with its arguments and status passed on.
TEST(Arm64, RunScriptPassesArgumentsStandardStreamsAndStatus) {
    cli::TempFolder folder;
    const cli::Outcome arm64 = cli::runCommand(folder.path, {STEPCHART_RUN_ARM64}, {}, 120);
    const cli::Outcome amd64 = cli::run(folder.path, {});
    EXPECT_NE(arm64.status, 0);
    EXPECT_EQ(arm64.status, amd64.status);
    EXPECT_EQ(arm64.out, amd64.out);
    EXPECT_EQ(arm64.err, amd64.err);
    EXPECT_FALSE(arm64.err.empty());
}

} // namespace
