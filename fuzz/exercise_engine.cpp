/*
 * Puts one file through the engine's calls and checks the answers against each other; the result
 * is an empty string when every check holds, else a sentence on the first one that failed.
 * exerciseEngine starts the library, tries the stream loader and then the module loader, hands the
 * channel to exerciseChannel, checks its notes and releases the library. The checks share one
 * channel and its decode position, so their order matters. A file that both loaders refuse as an
 * unsupported format passes.
 */
#include "fuzz/exercise_engine.h"

#include "audio/bass.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace stepchart::fuzz {
namespace {

constexpr std::uint32_t kStreamFlags = BASS_STREAM_DECODE;
// The prescan has the loader work out a module's length, which exerciseChannel asks for first.
constexpr std::uint32_t kMusicFlags = BASS_STREAM_DECODE | BASS_MUSIC_PRESCAN;
constexpr std::uint32_t kTempoFlags = BASS_FX_FREESOURCE | BASS_FX_BPM_MULT2 | BASS_FX_BPM_BKGRND;

// Reads the library's last error, so call it before any other library call can replace that code.
std::string withCode(const std::string &what) {
    return what + " (error code " + std::to_string(BASS_ErrorGetCode()) + ")";
}

// Everything after a successful open; the caller releases the library.
std::string exerciseChannel(std::uint32_t handle, const ExerciseLimits &limits) {
    const std::uint64_t length = BASS_ChannelGetLength(handle, BASS_POS_BYTE);
    if (length == BASS_FAIL64)
        return withCode("no length for an open channel");
    const double seconds = BASS_ChannelBytes2Seconds(handle, length);
    if (!std::isfinite(seconds) || seconds < 0.0)
        return "length of " + std::to_string(length) + " bytes is " + std::to_string(seconds) +
               " s";

    // Caps the tempo scan on long files; the row times below are fractions of this window, not of
    // the whole length.
    const double window = std::min(seconds, limits.seconds);
    const float bpm = BASS_FX_BPM_DecodeGet(handle, 0.0, window, 0, kTempoFlags, nullptr);
    if (!std::isfinite(bpm) || bpm < 0.0f)
        return "tempo " + std::to_string(bpm);

    // The moves and measurements of the rows, at a few times.
    for (const double fraction : {0.0, 0.5, 0.999}) {
        const std::uint64_t at = BASS_ChannelSeconds2Bytes(handle, window * fraction);
        if (at == BASS_FAIL64 || at > length)
            return "time " + std::to_string(window * fraction) + " s gives byte " +
                   std::to_string(at);
        // The end is not a valid target, as the check after the loop demands. With length 0, every
        // accepted time lands here.
        if (at == length)
            continue;
        if (!BASS_ChannelSetPosition(handle, at, BASS_POS_BYTE))
            return withCode("cannot move to byte " + std::to_string(at) + " of " +
                            std::to_string(length));
        if (BASS_ChannelGetPosition(handle, BASS_POS_BYTE) != at)
            return "moved to byte " + std::to_string(at) + ", position says otherwise";
        const std::uint32_t level = BASS_ChannelGetLevel(handle);
        // Code 7: the data no longer holds the length measured at open (a
        // file damaged where only a straight decode goes); the run fails.
        if (level == BASS_FAIL32 && BASS_ErrorGetCode() == BASS_ERROR_POSITION)
            return "";
        if (level == BASS_FAIL32)
            return withCode("no level at byte " + std::to_string(at));
        // One channel's peak sits in each 16-bit half, and 32768 is full scale: 0x80008000 passes,
        // 0x00008001 does not. BASS_FAIL32 has to be ruled out first, since it would fail here
        // too.
        if ((level & 0xFFFFu) > 32768u || (level >> 16) > 32768u)
            return "level word " + std::to_string(level) + " beyond 16 bits of scale";
        // Measuring a level decodes data, so the position must advance, yet never pass the end.
        const std::uint64_t after = BASS_ChannelGetPosition(handle, BASS_POS_BYTE);
        if (after <= at || after > length)
            return "a level at byte " + std::to_string(at) + " left the position at " +
                   std::to_string(after);
    }
    // The error code is read only once the move has failed; a move that succeeds is already a
    // broken rule.
    if (BASS_ChannelSetPosition(handle, length, BASS_POS_BYTE) ||
        BASS_ErrorGetCode() != BASS_ERROR_POSITION)
        return withCode("a move to the end was not refused with code 7");

    // The length is what a full decode yields.
    if (length == 0 || seconds > limits.seconds)
        return "";
    // The level checks left the position further on; the byte count below must begin at 0.
    if (!BASS_ChannelSetPosition(handle, 0, BASS_POS_BYTE))
        return withCode("cannot move to the start");
    std::vector<char> buffer(1 << 16);
    std::uint64_t decoded = 0;
    for (;;) {
        const std::uint32_t got =
            BASS_ChannelGetData(handle, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        if (got == BASS_FAIL32) {
            // The data ends short of the measured length: reported, never
            // read as silence.
            if (BASS_ErrorGetCode() == BASS_ERROR_POSITION)
                return "";
            if (BASS_ErrorGetCode() != BASS_ERROR_ENDED)
                return withCode("decoding failed after " + std::to_string(decoded) + " bytes");
            break;
        }
        if (got == 0)
            return "no data and no end after " + std::to_string(decoded) + " bytes";
        decoded += got;
        // Stops a decoder that never reports its end. At exactly the length the loop goes on,
        // because the next read must still say ended: a length of 100000 takes reads of 65536 and
        // 34464, then that one.
        if (decoded > length)
            break;
    }
    if (decoded != length)
        return "a full decode gave " + std::to_string(decoded) + " bytes, the length says " +
               std::to_string(length);
    return "";
}

} // namespace

std::string exerciseEngine(const std::string &path, const ExerciseLimits &limits) {
    if (!BASS_Init(-1, 44100, 0, nullptr, nullptr))
        return withCode("cannot start");
    std::string broken;
    std::uint32_t handle = BASS_StreamCreateFile(0, path.c_str(), 0, 0, kStreamFlags);
    if (handle == 0 && BASS_ErrorGetCode() != BASS_ERROR_FILEFORM)
        broken = withCode("stream loader refused a readable file, not as unsupported");
    // Only an unsupported format leads to the module loader; any other refusal is already recorded
    // in broken.
    if (handle == 0 && broken.empty()) {
        handle = BASS_MusicLoad(0, path.c_str(), 0, 0, kMusicFlags, 0);
        if (handle == 0 && BASS_ErrorGetCode() != BASS_ERROR_FILEFORM)
            broken = withCode("module loader refused a readable file, not as unsupported");
    }
    if (handle != 0)
        broken = exerciseChannel(handle, limits);
    if (handle != 0 && broken.empty()) {
        // Notes: whole lines, none empty, each said once.
        const std::string notes = BASS_ChannelGetNotes(handle);
        if (!notes.empty() && notes.back() != '\n')
            broken = "notes that do not end in a line feed: " + notes;
        else if (notes.find("\n\n") != std::string::npos || notes.rfind('\n', 0) == 0)
            broken = "an empty note: " + notes;
        else if (*BASS_ChannelGetNotes(handle) != '\0')
            broken = "notes said twice";
    }
    // The release comes first in the condition so that it runs even after a failed check, whose
    // message is then kept.
    if (!BASS_Free() && broken.empty())
        broken = withCode("cannot release");
    return broken;
}

} // namespace stepchart::fuzz
