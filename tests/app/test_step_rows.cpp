#include "app/row_random.h"
#include "app/step_rows.h"
#include "app/threshold.h"
#include "tests/app/run_harness.h"
#include "tests/app/scripted_bass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace stepchart;

TEST(RowRandom, FirstResultsAfterEachSeed) {
    const std::vector<std::vector<std::int32_t>> expected = {
        {38, 7719, 21238, 2437, 8855},   {41, 18467, 6334, 26500, 19169},
        {45, 29216, 24198, 17795, 29484}, {48, 7196, 9294, 9091, 7031},
        {51, 17945, 27159, 386, 17345},
    };
    for (std::uint32_t seed = 0; seed < expected.size(); ++seed) {
        RowRandom random;
        random.seed(seed);
        for (std::int32_t value : expected[seed])
            EXPECT_EQ(random.next(), value) << "seed " << seed;
    }
    RowRandom wraps;
    wraps.seed(0xFFFFFFFFu);  // the state arithmetic is modulo 2^32
    EXPECT_EQ(wraps.next(), static_cast<std::int32_t>(((0xFFFFFFFFu * 214013u + 2531011u) >> 16) & 0x7FFF));
}

TEST(Threshold, ParsedLikeTheClassicAtoi) {
    const std::vector<std::pair<const char *, std::int32_t>> cases = {
        {"20000", 20000}, {" 12000", 12000},       {"\t\n\v\f\r 7", 7}, {"12000abc", 12000},
        {"+5", 5},        {"-1", -1},              {"abc", 0},           {"", 0},
        {"   ", 0},       {"+-5", 0},              {"- 5", 0},           {"65535", 65535},
        {"4294967296", 0}, {"4294967297", 1},      {"2147483648", -2147483647 - 1},
        {"-2147483649", 2147483647},               {"99999999999", 1215752191},
        {"0x10", 0},      {"1e3", 1},              {"\xC2\xA0" "5", 0},
    };
    for (const auto &[text, value] : cases)
        EXPECT_EQ(parseThreshold(text), value) << "'" << text << "'";
}

TEST(RowCount, TruncatesAndRefusesWhatIsNotACount) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, std::uint32_t>> cases = {
        {0.0, 0},  {0.9, 0},  {4.0, 4},  {4.7, 4},  {6.999999999999999, 6}, {-0.3, 0},
        {-0.999, 0}, {-1.0, 0}, {-5.0, 0}, {inf, 0}, {-inf, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0}, {1e19, 0}, {4294967296.0 + 3.0, 3},
    };
    for (const auto &[beats, rows] : cases)
        EXPECT_EQ(rowCountFor(beats), rows) << beats;
}

std::uint32_t word(std::uint32_t left, std::uint32_t right) { return left | (right << 16); }

// The note data after the chart header, as plain lines.
std::vector<std::string> chartRows(const std::string &file) {
    const std::string opener = "// measure 1\r\n";
    std::vector<std::string> rows;
    std::istringstream in(file.substr(file.find(opener) + opener.size()));
    for (std::string line; std::getline(in, line);)
        rows.push_back(line);
    return rows;
}

// Runs `rows` beats with the same level word each and the given threshold.
std::vector<std::string> rowsFor(std::size_t rows, std::uint32_t level, const char *threshold) {
    scripted::reset();
    scripted::script().seconds = 0.5 * static_cast<double>(rows);
    scripted::script().bpm = 120.0f;
    scripted::script().levels.assign(rows, level);
    const auto result = harness::runIn({"s.wav", threshold});
    EXPECT_EQ(result.status, 0);
    return result.file ? chartRows(*result.file) : std::vector<std::string>{};
}

std::string line(const char *flags, std::uint32_t left, std::uint32_t right) {
    return std::string(flags) + "   ////Volume left=" + std::to_string(left) +
           " right=" + std::to_string(right) + "\r";
}

TEST(StepRows, BothSidesLoudDrawFromTheRowSeed) {
    const auto rows = rowsFor(5, word(30000, 30000), "20000");
    const std::vector<std::string> expected = {
        line("00000", 30000, 30000), line("00010", 30000, 30000), line("01001", 30000, 30000),
        line("11000", 30000, 30000), ",\r",                       line("00000", 30000, 30000)};
    EXPECT_EQ(rows, expected);  // separator after the fourth row only, nothing after the last
}

TEST(StepRows, ThresholdComparesUnsignedAgainstSixteenBitLevels) {
    struct Case {
        const char *threshold;
        std::uint32_t level;
        const char *row3;  // the row drawn from seed 3 when both sides count
    };
    const Case cases[] = {
        {"-1", word(65535, 65535), "00000"},       // negative: nothing is above it
        {"65535", 0xFFFFFFFFu, "00000"},           // levels never exceed 65535
        {"65534", 0xFFFFFFFFu, "11000"},           // all bits set reads 65535 each side
        {"0", word(1, 0), "110" "00"},             // any sound on the left draws
        {"0", word(0, 0), "00000"},
        {"4294967296", word(1, 1), "11000"},       // wraps to 0
    };
    for (const Case &c : cases) {
        const auto rows = rowsFor(4, c.level, c.threshold);
        ASSERT_EQ(rows.size(), 5u) << c.threshold;
        EXPECT_EQ(rows[3].substr(0, 5), c.row3) << "threshold " << c.threshold;
    }
}

TEST(StepRows, RowsStartAtZeroAndAdvanceByARunningSum) {
    scripted::reset();
    scripted::script().seconds = 1.0;
    scripted::script().bpm = 600.0f;  // ten beats of 0.1 s
    harness::runIn({"s.wav", "1"});
    const auto &moves = scripted::movedTo();
    ASSERT_EQ(moves.size(), 10u);
    double sum = 0.0;
    for (std::size_t i = 0; i < moves.size(); ++i) {
        EXPECT_EQ(moves[i], sum) << i;  // exactly, not i * 0.1
        sum += 0.1;
    }
    EXPECT_NE(moves[8], 8 * 0.1);  // the sum drifts from the product: 0.7999999999999999
}

} // namespace
