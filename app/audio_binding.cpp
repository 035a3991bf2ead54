#include "app/audio_binding.h"

#include "audio/bass.h"

namespace stepchart {
namespace {
constexpr std::uint32_t streamFlags = BASS_STREAM_DECODE;
constexpr std::uint32_t musicFlags = BASS_STREAM_DECODE | BASS_MUSIC_PRESCAN;
constexpr std::uint32_t tempoFlags = BASS_FX_FREESOURCE | BASS_FX_BPM_MULT2 | BASS_FX_BPM_BKGRND;
} // namespace

bool startAudio() { return BASS_Init(-1, 44100, 0, nullptr, nullptr) != 0; }

void releaseAudio() { BASS_Free(); }

bool analyseSong(const char *songPath, SongAnalysis &analysis) {
    analysis = SongAnalysis{};
    ChannelHandle channel = BASS_StreamCreateFile(0, songPath, 0, 0, streamFlags);
    if (channel == 0) {
        // The stream loader's reason, unless it left the file to the module
        // loader.
        analysis.reason = BASS_ErrorGetReason();
        channel = BASS_MusicLoad(0, songPath, 0, 0, musicFlags, 0);
    }
    if (channel == 0) {
        analysis.failure = "Can't open file";
        analysis.errorCode = BASS_ErrorGetCode();
        if (analysis.reason.empty())
            analysis.reason = BASS_ErrorGetReason();
        return false;
    }
    analysis.reason.clear();
    analysis.channel = channel;
    const std::uint64_t lengthBytes = BASS_ChannelGetLength(channel, BASS_POS_BYTE);
    analysis.songSeconds = BASS_ChannelBytes2Seconds(channel, lengthBytes);
    analysis.songBpm =
        BASS_FX_BPM_DecodeGet(channel, 0.0, analysis.songSeconds, 0, tempoFlags, nullptr);
    // A tempo of 0 is an answer for silence, not for audio that could not
    // be decoded: that would chart an empty song and call it done.
    const std::int32_t tempoError = BASS_ErrorGetCode();
    if (tempoError != 0) {
        analysis.failure = "BASS_FX_BPM_DecodeGet";
        analysis.errorCode = tempoError;
        analysis.reason = BASS_ErrorGetReason();
        return false;
    }
    return true;
}

LevelReading levelAt(ChannelHandle handle, double seconds) {
    LevelReading reading;
    const std::uint64_t position = BASS_ChannelSeconds2Bytes(handle, seconds);
    if (BASS_ChannelSetPosition(handle, position, BASS_POS_BYTE) == 0)
        reading.moveError = BASS_ErrorGetCode();
    reading.level = BASS_ChannelGetLevel(handle);
    // All bits set is the library's failure; a real peak never exceeds
    // 32768 on a side.
    if (reading.level == BASS_FAIL32) {
        reading.levelError = BASS_ErrorGetCode();
        if (reading.levelError != 0) {
            reading.level = 0;
            reading.reason = BASS_ErrorGetReason();
        }
    }
    return reading;
}

std::string audioNotes(ChannelHandle handle) {
    const char *notes = BASS_ChannelGetNotes(handle);
    return notes != nullptr ? notes : "";
}

std::int32_t audioErrorCode() { return BASS_ErrorGetCode(); }

std::string audioErrorText(const char *message, std::int32_t code) {
    return std::string(message) + "\n(error code: " + std::to_string(code) + ")";
}

} // namespace stepchart
