// Fixed-point number text as the chart file has always carried it: the
// value is first rounded to 17 significant digits (half up on the
// eighteenth), then cut to the requested decimals with a dropped digit of 5
// or more rounding the magnitude up, so exact halves go away from zero.
// Infinities and NaNs print in the classic "1.#INF00" family. The result
// does not depend on the locale or on the host's printf.
#pragma once

#include <string>

namespace stepchart {

// `decimals` 0..17; 0 behaves as "%0.0f", 6 as "%f".
std::string formatFixed(double value, int decimals);

} // namespace stepchart
