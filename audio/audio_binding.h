// The program's only contact with audio: it opens the song through the
// library calls of bass.h, measures its length and tempo, moves to a time
// and reads the level there, and reports the library's errors on standard
// output. The measurements live here for the whole run; the run sequence and
// the step rows only read them.
#pragma once

#include <cstdint>

namespace stepchart {

using ChannelHandle = std::uint32_t;  // 0 means no channel
using LevelWord = std::uint32_t;      // left level in the low 16 bits, right in the high

extern ChannelHandle channel;
extern double songSeconds;
extern float songBpm;

// Opens the song as a decoding stream, or failing that as a module, and
// sets channel, songSeconds and songBpm. False when neither loader took it;
// the library's error code then says why.
bool analyseSong(const char *songPath);

// Moves the channel to `seconds` and measures the level there. A failed move
// is reported and the level is measured anyway.
LevelWord levelAt(ChannelHandle handle, double seconds);

// Writes the message, a line end and "(error code: N)" with no line end after.
void reportAudioError(const char *message);

} // namespace stepchart
