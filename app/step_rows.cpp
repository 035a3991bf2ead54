#include "app/step_rows.h"

#include "app/row_random.h"

namespace stepchart {

std::uint32_t rowCountFor(double beatCount) {
    // Outside the 64-bit range (or NaN) the conversion yields the pattern
    // with only the top bit set, whose low 32 bits are 0: no rows.
    if (!(beatCount > -9223372036854775808.0 && beatCount < 9223372036854775808.0))
        return 0;
    const auto whole = static_cast<std::int64_t>(beatCount);
    if (whole < 0)
        return 0; // a negative count would wrap to billions of rows
    return static_cast<std::uint32_t>(whole);
}

RowChoice chooseRows(const LevelSource &levelAt, std::int32_t threshold, double beatCount,
                     double beatSeconds) {
    const auto limit = static_cast<std::uint32_t>(threshold); // compared unsigned
    std::uint32_t rowCount = rowCountFor(beatCount);
    std::uint32_t rowIndex = 0;
    double position = 0.0;
    NoteRow flags{0, 0, 0, 0, 0}; // kept from row to row
    RowRandom random;
    RowChoice choice;

    while (rowCount != 0) {
        const LevelReading reading = levelAt(position);
        if (reading.levelError != 0) {
            choice.levelError = reading.levelError;
            choice.levelReason = reading.reason;
            break;
        }
        const std::uint32_t left = reading.level & 0xFFFFu;
        const std::uint32_t right = (reading.level >> 16) & 0xFFFFu;

        random.seed(rowIndex);
        rowIndex += 1;
        if (left > limit) {
            flags[0] = draw(random);
            flags[1] = draw(random);
            flags[2] = draw(random);
        }
        if (right > limit) {
            flags[3] = draw(random);
            flags[4] = draw(random);
        }
        choice.rows.push_back(StepRow{.panels = flags,
                                      .left = static_cast<std::int32_t>(left),
                                      .right = static_cast<std::int32_t>(right),
                                      .moveError = reading.moveError});

        // A running sum, as the grid has always been laid, never a product.
        position += beatSeconds;
        rowCount -= 1;
    }
    return choice;
}

} // namespace stepchart
