// The chart's note data: one row per whole beat from 0 s on, each measured at
// its beat's time. A side louder than the threshold redraws its panels (left:
// the first three, right: the last two) from the row-seeded generator; a
// quieter side keeps the panels an earlier row gave it.
#pragma once

#include "app/audio_binding.h"
#include "simfile/simfile_text.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace stepchart {

// Number of rows for a beat count: truncated toward zero; none for a count
// that is not finite, out of range, or -1 or less.
std::uint32_t rowCountFor(double beatCount);

// The level at a time in seconds, as the audio binding reads it.
using LevelSource = std::function<LevelReading(double seconds)>;

struct RowChoice {
    std::vector<StepRow> rows;
    // The library's error code when a level could not be measured at all;
    // the rows then stop before that beat and there is no chart.
    std::int32_t levelError = 0;
    // Why, in the library's words ("" when it gave none).
    std::string levelReason;
};

RowChoice chooseRows(const LevelSource &levelAt, std::int32_t threshold, double beatCount,
                     double beatSeconds);

} // namespace stepchart
