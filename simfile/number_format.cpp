#include "simfile/number_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

namespace stepchart {
namespace {

constexpr int significantDigits = 17;

// Text for values that are not finite: a "1." followed by a marker, padded
// with zeros and cut to the decimals with the same character rounding as
// digits, so 6 decimals give "1.#INF00" and 0 decimals give "1".
std::string formatNonFinite(double value, int decimals) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const bool negative = (bits >> 63) != 0;
    const bool quiet = ((bits >> 51) & 1) != 0;
    const std::uint64_t payload = bits & ((std::uint64_t{1} << 51) - 1);
    std::string marker;
    if (std::isinf(value))
        marker = "#INF";
    else if (negative && quiet && payload == 0)
        marker = "#IND"; // what 0/0 produces
    else if (!quiet)
        marker = "#SNAN";
    else
        marker = "#QNAN";
    marker.resize(std::max<std::size_t>(marker.size(), decimals + 1), '0');

    std::string kept = marker.substr(0, decimals);
    if (marker[decimals] >= '5' && !kept.empty())
        kept.back() = static_cast<char>(kept.back() + 1);
    std::string text = negative ? "-1" : "1";
    if (decimals > 0)
        text += "." + kept;
    return text;
}

} // namespace

std::string formatFixed(double value, int decimals) {
    decimals = std::clamp(decimals, 0, 17);
    if (!std::isfinite(value))
        return formatNonFinite(value, decimals);

    const bool negative = std::signbit(value) && value != 0.0;
    const double magnitude = std::fabs(value);

    // The exact decimal expansion of the double: 767 digits after the first
    // cover every finite double, so to_chars rounds nothing here.
    std::array<char, 1024> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), magnitude,
                                      std::chars_format::scientific, 767);
    if (result.ec != std::errc())
        return negative ? "-0" : "0"; // unreachable: the buffer is large enough
    const std::string_view sci(buffer.data(), result.ptr - buffer.data());
    const auto ePos = sci.find('e');
    std::string digits; // significant digits, first one before the point
    for (char c : sci.substr(0, ePos))
        if (c != '.')
            digits.push_back(c);
    int exponent = 0;
    std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+'), sci.data() + sci.size(),
                    exponent);

    // Stage one: 17 significant digits, rounded half up on the eighteenth.
    // A carry out of the first digit (99..9 -> 100..0) raises the exponent.
    const bool roundUp17 = magnitude != 0.0 && digits[significantDigits] >= '5';
    digits.resize(significantDigits);
    if (roundUp17) {
        int i = significantDigits - 1;
        while (i >= 0 && digits[i] == '9')
            digits[i--] = '0';
        if (i >= 0) {
            ++digits[i];
        } else {
            digits.insert(digits.begin(), '1');
            digits.pop_back();
            ++exponent;
        }
    }

    // Stage two: lay the digits out around the point and cut to `decimals`.
    // Digit k of `digits` has the place value 10^(exponent - k).
    auto digitAt = [&](int place) -> int { // place 0 = units, -1 = tenths
        const int k = exponent - place;
        return (k >= 0 && k < significantDigits) ? digits[k] - '0' : 0;
    };
    const int highest = std::max(exponent, 0);
    std::string out; // integer and fraction digits, no point yet
    for (int place = highest; place >= -decimals; --place)
        out.push_back(static_cast<char>('0' + digitAt(place)));
    if (digitAt(-decimals - 1) >= 5) {
        int i = static_cast<int>(out.size()) - 1;
        while (i >= 0 && out[i] == '9')
            out[i--] = '0';
        if (i >= 0)
            ++out[i];
        else
            out.insert(out.begin(), '1');
    }
    std::string text = negative ? "-" : "";
    const std::size_t integerDigits = out.size() - decimals;
    text.append(out, 0, integerDigits);
    if (decimals > 0) {
        text.push_back('.');
        text.append(out, integerDigits, std::string::npos);
    }
    return text;
}

} // namespace stepchart
