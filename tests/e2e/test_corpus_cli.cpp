// The corpus sweep, end to end: the real binary charts every file of the
// shared corpus's formats.tsv, or refuses it as a file it cannot read. Built
// only when that corpus is beside the project.
#include "tests/e2e/cli_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kFormats = fs::path(STEPCHART_CORPUS_DIR) / "formats";

struct Entry {
    std::string file;
    std::string format;
    std::string seconds; // "10.0", or "~4.97" where the table cannot be exact
};

std::vector<Entry> entries() {
    std::vector<Entry> all;
    std::ifstream in(kFormats / "formats.tsv");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::vector<std::string> field;
        std::stringstream fields(line);
        for (std::string f; std::getline(fields, f, '\t');)
            field.push_back(f);
        if (field.size() >= 7)
            all.push_back({field[0], field[1], field[6]});
        else
            ADD_FAILURE() << kFormats / "formats.tsv"
                          << ": a line with fewer than 7 fields: " << line;
    }
    return all;
}

TEST(CorpusSweep, EveryFileIsChartedOrRefused) {
    const std::vector<Entry> files = entries();
    ASSERT_FALSE(files.empty()) << "cannot read " << kFormats / "formats.tsv";
    for (const Entry &entry : files) {
        SCOPED_TRACE(entry.file);
        cli::TempFolder folder;
        const std::string song = (kFormats / entry.file).string();
        const auto result = cli::run(folder.path, {song, "20000"});
        if (entry.format == "(none)") {
            EXPECT_EQ(result.status, 255);
            EXPECT_EQ(result.out, "Can't open file\r\n(error code: 41)");
            EXPECT_FALSE(result.file.has_value()); // a refused song leaves no chart
            continue;
        }
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        ASSERT_TRUE(result.file.has_value());
        ASSERT_EQ(result.file->rfind("////file name - " + song + " \t", 0), 0u)
            << result.file->substr(0, 200);
        // A sound file says nothing; a hostile one (cut, damaged) may say
        // where it was, a line each about the song.
        if (entry.file.rfind("hostile/", 0) != 0) {
            EXPECT_EQ(result.err, "");
        } else {
            const std::string prefix = "stepchart: " + song + ": ";
            for (std::size_t at = 0; at < result.err.size();) {
                const std::size_t end = result.err.find('\n', at);
                ASSERT_NE(end, std::string::npos) << result.err;
                EXPECT_EQ(result.err.compare(at, prefix.size(), prefix), 0) << result.err;
                at = end + 1;
            }
        }
        const auto lines = cli::crlfLines(*result.file);
        ASSERT_GE(lines.size(), 28u);
        EXPECT_EQ(lines[12], "#MUSIC:" + song + ";");
        if (entry.seconds[0] != '~') {
            const long whole = std::lround(std::stod(entry.seconds));
            EXPECT_NE(lines[0].find("////LengthStream-" + std::to_string(whole) + "sec. \t"),
                      std::string::npos)
                << lines[0];
        }
        // The echo is the chart's rows, measure separators aside.
        std::string rows;
        for (std::size_t i = 28; i < lines.size(); ++i)
            if (lines[i] != ",")
                rows += lines[i] + "\r\n";
        EXPECT_EQ(result.out, rows);
    }
}

} // namespace
