/*
 * Checks the text pieces of a step chart one at a time, then the whole chart built from them. The
 * piece tests compare with literal strings, down to tabs, trailing spaces and line ends. The chart
 * test builds its expected rows with rowLine, so it checks only their order and separators and
 * relies on the rowLine test for their content.
 */
#include "simfile/simfile_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using namespace stepchart;

// The tag carries the tempo the rows were laid at, to the thousandth; the
// comment line keeps it rounded to a whole number.
TEST(SimfileText, TempoTagCarriesTheMeasuredTempo) {
    // Halves go away from zero in the comment: 128.5 gives 129, where rounding to even would give
    // 128. 99.99951 carries over to 100.000 in the tag.
    const struct {
        float bpm;
        const char *tag;
        const char *comment;
    } cases[] = {
        {128.0f, "#BPMS:0.000=128.000;\n", "////BPM-128 \t"},
        {141.5f, "#BPMS:0.000=141.500;\n", "////BPM-142 \t"},
        {127.6f, "#BPMS:0.000=127.600;\n", "////BPM-128 \t"}, // the float is 127.59999847...
        {143.926f, "#BPMS:0.000=143.926;\n", "////BPM-144 \t"},
        {127.5f, "#BPMS:0.000=127.500;\n", "////BPM-128 \t"},
        {128.5f, "#BPMS:0.000=128.500;\n", "////BPM-129 \t"},
        {99.99951f, "#BPMS:0.000=100.000;\n", "////BPM-100 \t"},
        {0.0f, "#BPMS:0.000=0.000;\n", "////BPM-0 \t"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tempoTag(c.bpm), c.tag) << c.bpm;
        EXPECT_EQ(commentTempoPiece(c.bpm), c.comment) << c.bpm;
    }
    // An infinite beat time is written as the six-decimal infinity marker.
    EXPECT_EQ(commentBeatTimePiece(std::numeric_limits<double>::infinity()),
              "////Bits_time-1.#INF00 \n");
}

TEST(SimfileText, PathIsCopiedUnchanged) {
    // The semicolon and colon also delimit tags, yet they go through unescaped, as do the two
    // UTF-8 bytes.
    const std::string path = "dir/a b; c: d\xC3\xA9.mp3";
    EXPECT_EQ(musicTag(path), "#MUSIC:" + path + ";\n");
    EXPECT_EQ(commentPathPiece(path), "////file name - " + path + " \t");
}

TEST(SimfileText, RowLineCarriesFlagsAndLevels) {
    EXPECT_EQ(rowLine({0, 1, 0, 1, 1}, 100, 65535), "01011   ////Volume left=100 right=65535\n");
}

TEST(SimfileText, EveryLineFeedBecomesCrLfAndNothingElseChanges) {
    // A carriage return already in the text stays as it is, and a run of line feeds gains one for
    // each.
    EXPECT_EQ(withCrLf("a\nb\r\t\n\n\nend"), "a\r\nb\r\t\r\n\r\n\r\nend");
    // The explicit lengths keep the zero byte, at which a plain literal would end.
    EXPECT_EQ(withCrLf(std::string("\0\n", 2)), std::string("\0\r\n", 3));
}

// The separator follows every fourth row; nothing follows the last row.
TEST(SimfileText, ChartEndsWithItsLastRowOrSeparator) {
    const ChartFacts facts{.songPath = "s.ogg",
                           .songBpm = 120.0f,
                           .songSeconds = 2.5,
                           .beatCount = 5.0,
                           .beatSeconds = 0.5,
                           .chartMeter = 1};
    const StepRow row{{0, 1, 0, 0, 1}, 30000, 100};
    const std::string opener = "// measure 1\n";
    // Covers no rows, a group left short, one exactly full, one row past it, and two full groups.
    // Five rows give four lines, a separator, then one line.
    for (const std::size_t count : {0u, 3u, 4u, 5u, 8u}) {
        const std::vector<StepRow> rows(count, row);
        const std::string text = chartText(facts, rows);
        std::string expected;
        for (std::size_t i = 1; i <= count; ++i)
            expected += rowLine(row.panels, row.left, row.right) + (i % 4 == 0 ? ",\n" : "");
        const std::size_t notes = text.find(opener);
        // Stops here if the opener is absent, since adding to npos would wrap round to a small
        // offset.
        ASSERT_NE(notes, std::string::npos);
        // Compares through to the end of the text, so anything written after the last row or
        // separator fails.
        EXPECT_EQ(text.substr(notes + opener.size()), expected) << count << " rows";
    }
}

} // namespace
