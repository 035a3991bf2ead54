// One run of the tool, from the command line to the exit status, as a
// pipeline of values: analyse the song, choose the rows, render the chart
// and the echo, then write the chart file whole. The only place that decides
// the exit status, but for an exception that escapes it, which main reports
// as a failure; nothing outlives a run.
#pragma once

namespace stepchart {

inline constexpr const char *outputName = "my.sm";

inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = -1; // reads 255 where statuses are 8-bit
inline constexpr int exitUsage = 2;

int runChart(int argc, const char *const argv[]);

} // namespace stepchart
