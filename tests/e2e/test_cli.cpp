// The real binary on real files of every main format.
#include "tests/e2e/cli_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Song {
    const char *file;   // under the test audio folder
    const char *length; // the comment line's length piece
    bool testSignal;    // left: a steady sine at half scale
};

const Song songs[] = {
    {"gen/mp3-cbr128-44k-stereo.mp3", "////LengthStream-10sec. \t", true},
    {"gen/vorbis-q4-44k-stereo.ogg", "////LengthStream-10sec. \t", true},
    {"gen/flac-16-stereo.flac", "////LengthStream-10sec. \t", true},
    {"gen/wav-pcm16-stereo.wav", "////LengthStream-10sec. \t", true},
    {"gen/opus-96k-from48k-stereo.opus", "////LengthStream-10sec. \t", true},
    {"modules/hiscreen.mod", "////LengthStream-8sec. \t", false},
};

int levelOf(const std::string &row, const char *side) {
    const auto at = row.find(side);
    return at == std::string::npos ? -1 : std::atoi(row.c_str() + at + std::string(side).size());
}

TEST(Cli, ChartsEveryMainFormat) {
    for (const Song &song : songs) {
        SCOPED_TRACE(song.file);
        const fs::path path = cli::testAudio() / song.file;
        ASSERT_TRUE(fs::exists(path)) << "no test audio at " << cli::testAudio();
        cli::TempFolder folder;
        const auto result = cli::run(folder.path, {path.string(), "20000"});
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.err, "");
        ASSERT_TRUE(result.file.has_value());

        const auto lines = cli::crlfLines(*result.file);
        ASSERT_GT(lines.size(), 28u);
        EXPECT_EQ(lines[0].rfind("////file name - " + path.string() + " \t////BPM-", 0), 0u);
        EXPECT_NE(lines[0].find(song.length), std::string::npos) << lines[0];
        EXPECT_EQ(lines[12], "#MUSIC:" + path.string() + ";");

        // The rows in the file (separators aside) are exactly the echo.
        std::string rows;
        for (std::size_t i = 28; i < lines.size(); ++i)
            if (lines[i] != ",")
                rows += lines[i] + "\r\n";
        EXPECT_EQ(result.out, rows);
        const auto echoed = cli::crlfLines(result.out);
        EXPECT_GT(echoed.size(), 8u); // a ten-second song has more than eight beats
        if (song.testSignal) {
            for (const auto &row : echoed) {
                const int left = levelOf(row, "left=");
                EXPECT_GE(left, 15000) << row; // the half-scale sine, 16384
                EXPECT_LE(left, 17500) << row;
            }
        }
    }

    // Every generated file is the same signal, its bursts two a second: a
    // decoder that drops, repeats or mistimes frames moves the tempo.
    std::vector<fs::path> generated;
    for (const auto &entry : fs::directory_iterator(cli::testAudio() / "gen"))
        generated.push_back(entry.path());
    std::sort(generated.begin(), generated.end());
    ASSERT_GT(generated.size(), 20u);
    for (const fs::path &path : generated) {
        SCOPED_TRACE(path.filename().string());
        cli::TempFolder folder;
        const auto result = cli::run(folder.path, {path.string(), "20000"});
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        ASSERT_TRUE(result.file.has_value());
        EXPECT_NE(result.file->find("\r\n#BPMS:0.000=120.000;\r\n"), std::string::npos)
            << cli::crlfLines(*result.file)[0];
    }
}

TEST(Cli, DemoClipIsChartedAtItsTempo) {
    const fs::path demo = fs::path(STEPCHART_SOURCE_DIR) / "examples" / "demo.ogg";
    cli::TempFolder folder;
    const auto result = cli::run(folder.path, {demo.string(), "20000"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    ASSERT_TRUE(result.file.has_value());
    EXPECT_NE(result.file->find("\r\n#BPMS:0.000=128.000;\r\n"), std::string::npos);
    EXPECT_NE(result.file->find("////LengthStream-16sec. \t////Bits-34 \t"), std::string::npos);
}

} // namespace
