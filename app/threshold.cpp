#include "app/threshold.h"

namespace stepchart {

std::int32_t parseThreshold(const char *text) {
    const char *p = text;
    // The C white-space set, spelled out so no locale can widen it.
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    std::uint32_t value = 0; // unsigned so that overflow wraps without UB
    while (*p >= '0' && *p <= '9')
        value = value * 10u + static_cast<std::uint32_t>(*p++ - '0');
    if (negative)
        value = 0u - value;
    return static_cast<std::int32_t>(value);
}

} // namespace stepchart
