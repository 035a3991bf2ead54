/*
 * Turns a song path into a channel handle, length and tempo held in globals, then samples levels
 * by time through a handle the caller passes. The library must already be started, or both loaders
 * fail.
 */
#include "audio/audio_binding.h"

#include "audio/bass.h"
#include "simfile/text_stream.h"

#include <string>

namespace stepchart {

ChannelHandle channel = 0;
double songSeconds = 0.0;
float songBpm = 0.0f;

namespace {
constexpr std::uint32_t streamFlags = BASS_STREAM_DECODE;
constexpr std::uint32_t musicFlags = BASS_STREAM_DECODE | BASS_MUSIC_PRESCAN;
constexpr std::uint32_t tempoFlags = BASS_FX_FREESOURCE | BASS_FX_BPM_MULT2 | BASS_FX_BPM_BKGRND;
} // namespace

bool analyseSong(const char *songPath) {
    channel = BASS_StreamCreateFile(0, songPath, 0, 0, streamFlags);
    if (channel == 0)
        channel = BASS_MusicLoad(0, songPath, 0, 0, musicFlags, 0);
    // Each library call resets the error code, so after two failures the module loader's code
    // remains.
    if (channel == 0)
        return false;
    const std::uint64_t lengthBytes = BASS_ChannelGetLength(channel, BASS_POS_BYTE);
    // For 44100 Hz stereo, 4 bytes a frame, 1764000 bytes give 10 s.
    songSeconds = BASS_ChannelBytes2Seconds(channel, lengthBytes);
    songBpm = BASS_FX_BPM_DecodeGet(channel, 0.0, songSeconds, 0, tempoFlags, nullptr);
    return true;
}

LevelWord levelAt(ChannelHandle handle, double seconds) {
    const std::uint64_t position = BASS_ChannelSeconds2Bytes(handle, seconds);
    if (BASS_ChannelSetPosition(handle, position, BASS_POS_BYTE) == 0)
        reportAudioError("BASS_ChannelSetPosition");
    // Measuring advances the position, hence the seek before every reading.
    return BASS_ChannelGetLevel(handle);
}

void reportAudioError(const char *message) {
    const std::int32_t code = BASS_ErrorGetCode();
    writeText(standardOutput(), std::string(message) + "\n(error code: " + std::to_string(code) + ")");
}

} // namespace stepchart
