// The texts of my.sm: a StepMania simfile with one "pump-single" chart.
// Each function returns one item with "\n" for its line ends; the caller
// writes it through a TextStream, which turns them into CR LF. The path of
// the song is copied byte for byte, unescaped, wherever it appears.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace stepchart {

// The five panel flags of one row, each 0 or 1, in the order written.
using NoteRow = std::array<std::int32_t, 5>;

// Comment line, first piece: written as soon as the file is open.
std::string commentPathPiece(std::string_view songPath);
// Comment line, the rest: tempo, length, beats and seconds per beat.
std::string commentTempoPiece(float songBpm);
std::string commentLengthPiece(double songSeconds);
std::string commentBeatsPiece(double beatCount);
std::string commentBeatTimePiece(double beatSeconds);  // ends the line

std::string songTags();
std::string musicTag(std::string_view songPath);
std::string timingTags();
std::string tempoTag(float songBpm);
std::string chartHeader(std::int32_t chartMeter);

// One row of note data with its two levels; also the standard output echo.
std::string rowLine(const NoteRow &row, std::int32_t left, std::int32_t right);
std::string measureSeparator();

} // namespace stepchart
