// The texts of my.sm: a StepMania simfile with one "pump-single" chart.
// Each function returns one item with "\n" for its line ends; withCrLf turns
// them into the CR LF the file and standard output carry. The path of the
// song is copied byte for byte, unescaped, wherever it appears.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace stepchart {

// The five panel flags of one row, each 0 or 1, in the order written.
using NoteRow = std::array<std::int32_t, 5>;

// Comment line, first piece: the song's path.
std::string commentPathPiece(std::string_view songPath);
// Comment line, the rest: tempo, length, beats and seconds per beat.
std::string commentTempoPiece(float songBpm);
std::string commentLengthPiece(double songSeconds);
std::string commentBeatsPiece(double beatCount);
std::string commentBeatTimePiece(double beatSeconds); // ends the line

std::string songTags();
std::string musicTag(std::string_view songPath);
std::string timingTags();
std::string tempoTag(float songBpm);
std::string chartHeader(std::int32_t chartMeter);

// One row of note data with its two levels; also the standard output echo.
std::string rowLine(const NoteRow &row, std::int32_t left, std::int32_t right);
std::string measureSeparator();

// One row of the chart: its panels and the levels they were chosen from.
struct StepRow {
    NoteRow panels{0, 0, 0, 0, 0};
    std::int32_t left = 0;
    std::int32_t right = 0;
    // The library's error code when the move to the row's time failed, else
    // 0: reported on standard output before the row, never in the file.
    std::int32_t moveError = 0;
};

// What the whole file is made of.
struct ChartFacts {
    std::string_view songPath;
    float songBpm = 0.0f;
    double songSeconds = 0.0;
    double beatCount = 0.0;
    double beatSeconds = 0.0;
    std::int32_t chartMeter = 1;
};

// The whole of my.sm, with "\n" line ends: the comment line, the tags, the
// chart header and the rows, a separator after every fourth; nothing after
// the last row or its separator.
std::string chartText(const ChartFacts &facts, std::span<const StepRow> rows);

// Every "\n" as the two bytes CR LF, on every platform; no other byte changes.
std::string withCrLf(std::string_view text);

} // namespace stepchart
