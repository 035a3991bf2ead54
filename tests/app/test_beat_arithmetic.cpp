#include "app/beat_arithmetic.h"
#include "simfile/number_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using namespace stepchart;

double fromBits(std::uint64_t bits) { return std::bit_cast<double>(bits); }
std::uint64_t bitsOf(double value) { return std::bit_cast<std::uint64_t>(value); }

// Operands known only at run time, so that the processor does the work.
volatile double zero = 0.0;
volatile double infinity = std::numeric_limits<double>::infinity();

// Invalid operations give the NaN with the sign set on every processor (ARM's
// own has it clear), which the chart shows as "-1.#IND00".
TEST(BeatArithmetic, InvalidOperationsGiveTheSignedDefaultNan) {
    const struct {
        const char *what;
        double result;
    } cases[] = {
        {"0/0", beatQuotient(zero, zero)},
        {"-0/0", beatQuotient(-zero, zero)},
        {"inf/inf", beatQuotient(infinity, infinity)},
        {"inf*0", beatProduct(infinity, zero)},
        {"0*-inf", beatProduct(zero, -infinity)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(bitsOf(c.result), 0xFFF8000000000000u) << c.what;
        EXPECT_EQ(formatFixed(c.result, 6), "-1.#IND00") << c.what;
        EXPECT_EQ(formatFixed(c.result, 0), "-1") << c.what;
    }
}

// A NaN that comes in keeps its sign and payload; other results are the
// plain IEEE ones.
TEST(BeatArithmetic, OtherResultsAreThePlainOnes) {
    const double quiet = fromBits(0x7FF8000000000001u);
    EXPECT_EQ(bitsOf(beatQuotient(quiet, 2.0)), bitsOf(quiet));
    EXPECT_EQ(bitsOf(beatProduct(2.0, quiet)), bitsOf(quiet));
    EXPECT_EQ(formatFixed(beatQuotient(quiet, zero), 6), "1.#QNAN0");
    EXPECT_EQ(beatQuotient(2.5, 5.0), 0.5);
    EXPECT_EQ(beatQuotient(1.0, zero), std::numeric_limits<double>::infinity());
    EXPECT_EQ(beatQuotient(-1.0, zero), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(beatProduct(beatQuotient(150.0, 60.0), 128.0), 320.0);
    EXPECT_EQ(bitsOf(beatProduct(-zero, 3.0)), bitsOf(-0.0));
}

} // namespace
