// The beat grid's division and multiplication, with the same NaN on every
// processor. IEEE 754 leaves the sign of the NaN an invalid operation makes
// (0/0, infinity times 0) to the processor: x86 sets it, and the chart has
// always shown that NaN as "-1.#IND00"; ARM clears it, which would print
// "1.#QNAN0". A NaN made from operands that are not NaNs is therefore the x86
// one everywhere; a NaN operand passes through as the processor passes it.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace stepchart {

// Quiet, no payload, sign set.
inline const double invalidOperationNan = std::bit_cast<double>(std::uint64_t{0xFFF8000000000000});

inline double beatQuotient(double dividend, double divisor) {
    const double quotient = dividend / divisor;
    return std::isnan(quotient) && !std::isnan(dividend) && !std::isnan(divisor)
               ? invalidOperationNan
               : quotient;
}

inline double beatProduct(double left, double right) {
    const double product = left * right;
    return std::isnan(product) && !std::isnan(left) && !std::isnan(right) ? invalidOperationNan
                                                                          : product;
}

} // namespace stepchart
