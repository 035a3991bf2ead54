/*
 * Checks the parts that turn levels into rows, without audio or files: the random numbers, the
 * threshold text, the number of rows and chooseRows, which joins them. chooseRows asks a level
 * source for one reading per row, at a time that grows by the beat length, and draws panels for
 * the sides above the threshold. The tests pass in their own sources, which return listed levels
 * or errors and can record the times asked for.
 */
#include "app/row_random.h"
#include "app/step_rows.h"
#include "app/threshold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace stepchart;

TEST(RowRandom, FirstResultsAfterEachSeed) {
    // The list index is the seed. Each step multiplies the state by 214013, adds 2531011 and
    // returns bits 16 to 30: seed 1 gives 2745024, and 2745024 >> 16 is 41.
    const std::vector<std::vector<std::int32_t>> expected = {
        {38, 7719, 21238, 2437, 8855},    {41, 18467, 6334, 26500, 19169},
        {45, 29216, 24198, 17795, 29484}, {48, 7196, 9294, 9091, 7031},
        {51, 17945, 27159, 386, 17345},
    };
    for (std::uint32_t seed = 0; seed < expected.size(); ++seed) {
        RowRandom random;
        random.seed(seed);
        for (std::int32_t value : expected[seed])
            EXPECT_EQ(random.next(), value) << "seed " << seed;
    }
    // The product wraps to -214013, the sum is 2316998 and the result 35.
    RowRandom wraps;
    wraps.seed(0xFFFFFFFFu); // the state arithmetic is modulo 2^32
    EXPECT_EQ(wraps.next(),
              static_cast<std::int32_t>(((0xFFFFFFFFu * 214013u + 2531011u) >> 16) & 0x7FFF));
}

TEST(Threshold, ParsedLikeTheClassicAtoi) {
    // Parsing skips leading blanks, takes one sign and stops at the first non-digit; text without
    // a number gives 0. Values too large wrap modulo 2^32: 99999999999 - 23 * 2^32 is 1215752191.
    // The last text starts with a UTF-8 no-break space, which is not skipped, and its literal is
    // split so that the 5 is not read as part of the hex escape.
    const std::vector<std::pair<const char *, std::int32_t>> cases = {
        {"20000", 20000},
        {" 12000", 12000},
        {"\t\n\v\f\r 7", 7},
        {"12000abc", 12000},
        {"+5", 5},
        {"-1", -1},
        {"abc", 0},
        {"", 0},
        {"   ", 0},
        {"+-5", 0},
        {"- 5", 0},
        {"65535", 65535},
        {"4294967296", 0},
        {"4294967297", 1},
        {"2147483648", -2147483647 - 1},
        {"-2147483649", 2147483647},
        {"99999999999", 1215752191},
        {"0x10", 0},
        {"1e3", 1},
        {"\xC2\xA0"
         "5",
         0},
    };
    for (const auto &[text, value] : cases)
        EXPECT_EQ(parseThreshold(text), value) << "'" << text << "'";
}

TEST(RowCount, TruncatesAndRefusesWhatIsNotACount) {
    const double inf = std::numeric_limits<double>::infinity();
    // 1e19 lies beyond the signed 64-bit range and gives 0, while 2^32 + 3 fits there and keeps
    // only its low 32 bits, 3.
    const std::vector<std::pair<double, std::uint32_t>> cases = {
        {0.0, 0},
        {0.9, 0},
        {4.0, 4},
        {4.7, 4},
        {6.999999999999999, 6},
        {-0.3, 0},
        {-0.999, 0},
        {-1.0, 0},
        {-5.0, 0},
        {inf, 0},
        {-inf, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e19, 0},
        {4294967296.0 + 3.0, 3},
    };
    for (const auto &[beats, rows] : cases)
        EXPECT_EQ(rowCountFor(beats), rows) << beats;
}

std::uint32_t word(std::uint32_t left, std::uint32_t right) { return left | (right << 16); }

// Levels from a list, one per row, with every time asked for recorded.
struct Levels {
    std::vector<std::uint32_t> words;
    std::vector<double> asked;
    LevelSource source() {
        // The returned source points back at this object, which must outlive it and stay where it
        // is.
        return [this](double seconds) {
            // The number of times recorded so far is the row index, so it is read before the new
            // time is added. Rows past the end of the list are silent.
            const std::size_t row = asked.size();
            asked.push_back(seconds);
            return LevelReading{row < words.size() ? words[row] : 0u, 0};
        };
    }
};

// The rows of `rows` beats with the same level word each, as digit strings.
std::vector<std::string> panelsFor(std::size_t rows, std::uint32_t level, std::int32_t threshold) {
    Levels levels{std::vector<std::uint32_t>(rows, level), {}};
    const RowChoice choice = chooseRows(levels.source(), threshold, static_cast<double>(rows), 0.5);
    std::vector<std::string> out;
    for (const StepRow &row : choice.rows) {
        std::string digits;
        for (const std::int32_t flag : row.panels)
            digits += std::to_string(flag);
        out.push_back(digits);
    }
    return out;
}

// Row 2 is 01001 here after loud rows and also in the next test after quiet ones: the draw depends
// on the row number, not on earlier draws.
TEST(StepRows, BothSidesLoudDrawFromTheRowSeed) {
    EXPECT_EQ(panelsFor(5, word(30000, 30000), 20000),
              (std::vector<std::string>{"00000", "00010", "01001", "11000", "00000"}));
}

TEST(StepRows, AQuietSideKeepsThePanelsOfItsLastLoudRow) {
    Levels levels{
        {word(100, 100), word(100, 100), word(30000, 30000), word(100, 30000), word(30000, 100)},
        {}};
    const RowChoice choice = chooseRows(levels.source(), 20000, 5.0, 0.5);
    // The first two panels belong to the left and the last two to the right. In row 3 only the
    // right is loud, so 01 stays from row 2 and the right becomes 11; in row 4 the left is drawn
    // as 00 and that 11 stays.
    const std::vector<NoteRow> expected = {
        {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 1, 0, 0, 1}, {0, 1, 0, 1, 1}, {0, 0, 0, 1, 1}};
    ASSERT_EQ(choice.rows.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(choice.rows[i].panels, expected[i]) << "row " << i;
        EXPECT_EQ(choice.rows[i].left, static_cast<std::int32_t>(levels.words[i] & 0xFFFF));
        EXPECT_EQ(choice.rows[i].right, static_cast<std::int32_t>(levels.words[i] >> 16));
    }
}

TEST(StepRows, ThresholdComparesUnsignedAgainstSixteenBitLevels) {
    struct Case {
        std::int32_t threshold;
        std::uint32_t level;
        const char *row3; // the row drawn from seed 3 when both sides count
    };
    const Case cases[] = {
        {-1, word(65535, 65535), "00000"}, // negative: nothing is above it
        {65535, 0xFFFFFFFFu, "00000"},     // levels never exceed 65535
        {65534, 0xFFFFFFFFu, "11000"},     // all bits set reads 65535 each side
        {0, word(1, 0),
         "110"
         "00"}, // any sound on the left draws
        {0, word(0, 0), "00000"},
    };
    for (const Case &c : cases) {
        // Four rows are needed to reach row 3, whose draw of 11000 can be told from a row with
        // nothing drawn.
        const auto rows = panelsFor(4, c.level, c.threshold);
        ASSERT_EQ(rows.size(), 4u) << c.threshold;
        EXPECT_EQ(rows[3], c.row3) << "threshold " << c.threshold;
    }
}

TEST(StepRows, RowsStartAtZeroAndAdvanceByARunningSum) {
    Levels levels;
    // The list is empty, so every level is silent; only the recorded times matter here.
    chooseRows(levels.source(), 1, 10.0, 0.1); // ten beats of 0.1 s
    ASSERT_EQ(levels.asked.size(), 10u);
    double sum = 0.0;
    for (std::size_t i = 0; i < levels.asked.size(); ++i) {
        EXPECT_EQ(levels.asked[i], sum) << i; // exactly, not i * 0.1
        sum += 0.1;
    }
    EXPECT_NE(levels.asked[8], 8 * 0.1); // the sum drifts from the product: 0.7999999999999999
}

TEST(StepRows, AFailedMoveIsNotedAgainstItsRow) {
    // The third reading carries error 7 beside a normal level. The error belongs to that row
    // alone: all four rows are still made, and the one after it has 0 again.
    LevelSource source = [n = 0](double) mutable {
        return LevelReading{word(30000, 30000), n++ == 2 ? 7 : 0};
    };
    const RowChoice choice = chooseRows(source, 0, 4.0, 0.5);
    std::vector<std::int32_t> moveErrors;
    for (const StepRow &row : choice.rows)
        moveErrors.push_back(row.moveError);
    EXPECT_EQ(moveErrors, (std::vector<std::int32_t>{0, 0, 7, 0}));
}

} // namespace
