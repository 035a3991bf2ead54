// The generator that draws a row's panels. Every row seeds it with its own
// number before drawing, so a row's panels depend only on that number and on
// which sides are loud enough, never on earlier rows.
#pragma once

#include <cstdint>

namespace stepchart {

struct RowRandom {
    std::uint32_t state = 1;

    void seed(std::uint32_t value) { state = value; }
    // 0..32767: bits 16 to 30 of the next linear-congruential state.
    std::int32_t next() {
        state = state * 214013u + 2531011u;
        return static_cast<std::int32_t>((state >> 16) & 0x7FFFu);
    }
};

// A panel is set with a chance of one in four.
inline std::int32_t draw(RowRandom &random) { return random.next() % 4 == 0 ? 1 : 0; }

} // namespace stepchart
