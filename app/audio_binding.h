// The program's only contact with audio: it opens the song through the
// library calls of bass.h, measures its length and tempo, moves to a time
// and reads the level there. Results are plain values; the run decides what
// to print and which status to end with.
#pragma once

#include <cstdint>
#include <string>

namespace stepchart {

using ChannelHandle = std::uint32_t; // 0 means no channel
using LevelWord = std::uint32_t;     // left level in the low 16 bits, right in the high

// Starts the audio library (device -1 at 44100 Hz); false when it cannot,
// the library's error code then says why. releaseAudio ends it.
bool startAudio();
void releaseAudio();

// What the analysis of one song gives: the channel the levels are read from
// afterwards, the length and the tempo.
struct SongAnalysis {
    ChannelHandle channel = 0;
    double songSeconds = 0.0;
    float songBpm = 0.0f; // single precision, widened wherever it is used
    // When the analysis failed: the message to report and the library's code.
    const char *failure = nullptr;
    std::int32_t errorCode = 0;
    // Why the song could not be opened, in the library's words ("" when it
    // gave none).
    std::string reason;
};

// Opens the song as a decoding stream, or failing that as a module, and
// measures it. False when neither loader took it ("Can't open file") or the
// song could not be decoded for its tempo (a file that went away or broke
// halfway), with the message and code in the analysis.
bool analyseSong(const char *songPath, SongAnalysis &analysis);

// The level at a time, and the library's error codes when the move there
// failed, or the measurement itself (0 when it did not).
struct LevelReading {
    LevelWord level = 0;
    std::int32_t moveError = 0;
    std::int32_t levelError = 0; // the audio there could not be decoded
    std::string reason = "";     // why, in the library's words, or ""
};

// Moves the channel to `seconds` and measures the level there. A failed move
// is noted in the reading and the level is measured anyway; a measurement
// that fails is noted too, with no level.
LevelReading levelAt(ChannelHandle handle, double seconds);

// What the library met in the song since the last call and decoded past
// (damaged audio, and where), a line each ending in a line feed, or "".
std::string audioNotes(ChannelHandle handle);

// The library's last error code.
std::int32_t audioErrorCode();

// The message, a line end and "(error code: N)", with no line end after.
std::string audioErrorText(const char *message, std::int32_t code);

} // namespace stepchart
