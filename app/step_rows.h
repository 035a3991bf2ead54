// The chart's note data: one row per whole beat from 0 s on, each measured at
// its beat's time. A side louder than the threshold redraws its panels (left:
// the first three, right: the last two) from the row-seeded generator; a
// quieter side keeps the panels an earlier row gave it. Every row is also
// echoed to standard output, and a separator follows every fourth row.
#pragma once

#include "audio/audio_binding.h"
#include "simfile/text_stream.h"

#include <cstdint>

namespace stepchart {

// Number of rows for a beat count: truncated toward zero; none for a count
// that is not finite, out of range, or -1 or less.
std::uint32_t rowCountFor(double beatCount);

void writeStepRows(TextStream &outFile, ChannelHandle handle, std::int32_t threshold,
                   double beatCount, double beatSeconds);

} // namespace stepchart
