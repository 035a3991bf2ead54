// The threshold argument as a number: leading white space, one optional sign,
// then decimal digits up to the first other character, in 32-bit arithmetic
// that wraps. Text without digits counts as 0; nothing is reported.
#pragma once

#include <cstdint>

namespace stepchart {

std::int32_t parseThreshold(const char *text);

} // namespace stepchart
