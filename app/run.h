// One run of the tool, from the command line to the exit status: open my.sm,
// start the audio library, measure the song, lay the beat grid, write the
// header and the rows, release everything. The only place that decides the
// exit status.
#pragma once

#include "simfile/text_stream.h"

#include <cstdint>

namespace stepchart {

inline constexpr const char *outputName = "my.sm";

inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = -1;  // reads 255 where statuses are 8-bit
inline constexpr int exitUsage = 2;

extern TextStream outFile;
extern std::int32_t chartMeter;

int runChart(int argc, const char *const argv[]);

} // namespace stepchart
