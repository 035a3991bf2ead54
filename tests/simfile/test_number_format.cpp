#include "simfile/number_format.h"
#include "tests/support/comma_locale.h"

#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// glibc's setlocale keeps the LOCPATH list it splits (argz) where the leak
// check cannot see it, as the program's own main notes (and why the pattern
// has no leading underscores): not ours.
extern "C" const char *__lsan_default_suppressions() { return "leak:argz_add_sep\n"; }
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }
#endif

namespace {

using stepchart::formatFixed;

struct Case {
    double value;
    int decimals;
    const char *expected;
};

// Keeps the sign, the quiet bit and the payload of a NaN exactly as given, since the bits are
// copied and no arithmetic touches them.
double fromBits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

const std::vector<Case> &cases() {
    static const std::vector<Case> table = {
        // Whole numbers: exact halves go away from zero.
        {0.0, 0, "0"},
        {0.4, 0, "0"},
        {0.5, 0, "1"},
        {1.5, 0, "2"},
        {2.5, 0, "3"},
        {127.5, 0, "128"},
        {128.5, 0, "129"},
        {120.0, 0, "120"},
        {6.999999999999999, 0, "7"},
        {4.7, 0, "5"},
        {9.5, 0, "10"},
        {99.5, 0, "100"},
        {-0.3, 0, "-0"},
        {-0.5, 0, "-1"},
        {-2.5, 0, "-3"},
        {-0.0, 0, "0"},
        {-0.0, 6, "0.000000"},
        {1e21, 0, "1000000000000000000000"},
        {123456789012345678.0, 0, "123456789012345680"}, // 17 digits, then zeros
        // Six decimals.
        {0.5, 6, "0.500000"},
        {0.46875, 6, "0.468750"},
        {0.4000145, 6, "0.400015"}, // its 17-digit form already ends in 5
        {0.0000005, 6, "0.000000"}, // 4.9999999999999998e-7
        {0.00000049999, 6, "0.000000"},
        {-0.0000001, 6, "-0.000000"},
        {2.0 / 3.0, 6, "0.666667"},
        {60.0 / 128.0, 6, "0.468750"},
        {9.9999995, 6, "9.999999"},
        {9.9999996, 6, "10.000000"},
        {1.0 / 3.0, 17, "0.33333333333333331"},
        {0.1, 17, "0.10000000000000001"},
        {0.1, 1, "0.1"},
        {0.05, 1, "0.1"}, // 17 digits: 5.0000000000000003e-2
        {1e-300, 6, "0.000000"},
        // Infinities and NaNs, NaNs built bit by bit.
        {std::numeric_limits<double>::infinity(), 6, "1.#INF00"},
        {-std::numeric_limits<double>::infinity(), 6, "-1.#INF00"},
        {std::numeric_limits<double>::infinity(), 0, "1"},
        {-std::numeric_limits<double>::infinity(), 0, "-1"},
        {fromBits(0xFFF8000000000000ull), 6, "-1.#IND00"}, // what 0/0 gives
        {fromBits(0xFFF8000000000000ull), 0, "-1"},
        {fromBits(0x7FF8000000000000ull), 6, "1.#QNAN0"},
        {fromBits(0x7FF8000000000001ull), 6, "1.#QNAN0"},
        {fromBits(0xFFF8000000000001ull), 6, "-1.#QNAN0"},
        {fromBits(0x7FF0000000000001ull), 6, "1.#SNAN0"},
        {fromBits(0xFFF4000000000000ull), 6, "-1.#SNAN0"},
        {fromBits(0x7FF0000000000001ull), 0, "1"},
        // Fewer decimals cut the marker with the same character rounding.
        {std::numeric_limits<double>::infinity(), 1, "1.$"},
        {std::numeric_limits<double>::infinity(), 2, "1.#J"},
        {std::numeric_limits<double>::infinity(), 3, "1.#IO"},
        {std::numeric_limits<double>::infinity(), 4, "1.#INF"},
    };
    return table;
}

void expectTable() {
    // EXPECT_EQ carries on after a mismatch, so one run reports each failing row. The bits are
    // printed because NaNs and signed zeros are hard to tell apart as decimals.
    for (const Case &c : cases())
        EXPECT_EQ(formatFixed(c.value, c.decimals), c.expected)
            << "bits " << std::hex << std::bit_cast<std::uint64_t>(c.value) << " decimals "
            << std::dec << c.decimals;
}

TEST(NumberFormat, TableOfLiteralTexts) { expectTable(); }

// Division by a zero known only at run time (0/0 is in tests/app's
// BeatArithmetic: its NaN's sign depends on the processor).
TEST(NumberFormat, InfinityOfDivision) {
    volatile double zero = 0.0;
    EXPECT_EQ(formatFixed(1.0 / zero, 6), "1.#INF00");
    EXPECT_EQ(formatFixed(-1.0 / zero, 6), "-1.#INF00");
}

// The C library's locale and the C++ global one, both set to the comma
// locale for as long as this lives, then given back with LOCPATH.
class InLocale {
public:
    // Changes state of the whole process, so nothing else may be using the locale or the
    // environment meanwhile. An early return leaves inForce_ false, and the destructor still puts
    // everything back.
    InLocale(const testsupport::CommaLocale &comma) {
        if (const char *path = std::getenv("LOCPATH"))
            savedPath_ = path;
        // Tells an unset LOCPATH from an empty one, which savedPath_ alone cannot.
        hadPath_ = std::getenv("LOCPATH") != nullptr;
        // Copied into a string because later setlocale calls may overwrite the text returned here.
        savedC_ = std::setlocale(LC_ALL, nullptr);
        ::setenv("LOCPATH", comma.folder().c_str(), 1);
        if (std::setlocale(LC_ALL, testsupport::CommaLocale::name) == nullptr)
            return;
        try {
            // The named locale is built first and throws if it is unavailable, so savedCpp_
            // changes only when the global one does.
            savedCpp_ = std::locale::global(std::locale(testsupport::CommaLocale::name));
        } catch (const std::runtime_error &) {
            return;
        }
        inForce_ = true;
    }
    ~InLocale() {
        // The C++ locale goes first: setting a named one also calls setlocale, which would undo
        // the C locale restored on the next line.
        std::locale::global(savedCpp_);
        std::setlocale(LC_ALL, savedC_.c_str());
        if (hadPath_)
            ::setenv("LOCPATH", savedPath_.c_str(), 1);
        else
            ::unsetenv("LOCPATH");
    }
    bool inForce() const { return inForce_; }

private:
    std::string savedC_, savedPath_;
    bool hadPath_ = false;
    // Starts as a copy of the global locale, so the destructor restores the right one even if the
    // constructor returned early.
    std::locale savedCpp_;
    bool inForce_ = false;
};

TEST(NumberFormat, SameUnderAnyLocale) {
    // Declared before german and so destroyed after it: the folder outlives the time LOCPATH
    // points to it.
    const testsupport::CommaLocale comma;
    if (!comma.made())
        GTEST_SKIP() << comma.why();
    const InLocale german(comma);
    if (!german.inForce())
        GTEST_SKIP() << "the C library would not take the locale made in " << comma.folder();
    // Without this check the table could pass while the point was still in force, proving nothing.
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.1f", 1.5);
    ASSERT_STREQ(printed, "1,5") << "the decimal comma is not in force";
    expectTable();
}

} // namespace
