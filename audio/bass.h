// The audio library calls the chart generator makes, declared by their
// exported names with C linkage. The program links them from the static
// library `stepchart_audio`, our decoding engine; tests may link a scripted
// double with the same symbols instead.
//
// Types: channel handles and success results are 32-bit, byte counts and
// positions 64-bit, times in seconds double, the tempo a 32-bit float.
// A decoding channel yields 16-bit samples, so byte values are
// frames x channels x 2.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Flags and modes the program passes.
#define BASS_STREAM_DECODE 0x200000u // decode on request only, never play
#define BASS_MUSIC_PRESCAN 0x20000u  // work out a module's length on load
#define BASS_POS_BYTE 0u             // positions and lengths in bytes
#define BASS_FX_BPM_BKGRND 0x1u      // accepted; detection runs in the call
#define BASS_FX_BPM_MULT2 0x2u       // accepted; the detector picks the tempo level itself
#define BASS_FX_FREESOURCE 0x10000u  // accepted; the channel is never freed

// Error codes returned by BASS_ErrorGetCode.
#define BASS_OK 0
#define BASS_ERROR_FILEOPEN 2  // the file cannot be opened
#define BASS_ERROR_HANDLE 5    // not a valid channel
#define BASS_ERROR_POSITION 7  // position out of range
#define BASS_ERROR_INIT 8      // BASS_Init has not run
#define BASS_ERROR_ALREADY 14  // BASS_Init ran already
#define BASS_ERROR_ILLPARAM 20 // an argument that cannot be honoured
#define BASS_ERROR_FILEFORM 41 // not a format we can decode
#define BASS_ERROR_ENDED 45    // the channel has no more data
#define BASS_ERROR_UNKNOWN (-1)

// Result of the calls that return a 64-bit count or a 32-bit word on error.
#define BASS_FAIL64 ((uint64_t)-1)
#define BASS_FAIL32 ((uint32_t)-1)

int32_t BASS_Init(int32_t device, uint32_t freq, uint32_t flags, void *win, const void *clsid);
int32_t BASS_Free(void);
int32_t BASS_ErrorGetCode(void);
// Our own addition, not a BASS call: why the last call failed, in words
// ("no audio stream", "encrypted audio"), or "" when it gives none. A stream
// loader that leaves a file to the module loader gives none.
const char *BASS_ErrorGetReason(void);

uint32_t BASS_StreamCreateFile(int32_t mem, const void *file, uint64_t offset, uint64_t length,
                               uint32_t flags);
uint32_t BASS_MusicLoad(int32_t mem, const void *file, uint64_t offset, uint32_t length,
                        uint32_t flags, uint32_t freq);

uint64_t BASS_ChannelGetLength(uint32_t handle, uint32_t mode);
double BASS_ChannelBytes2Seconds(uint32_t handle, uint64_t pos);
uint64_t BASS_ChannelSeconds2Bytes(uint32_t handle, double pos);
int32_t BASS_ChannelSetPosition(uint32_t handle, uint64_t pos, uint32_t mode);
uint64_t BASS_ChannelGetPosition(uint32_t handle, uint32_t mode);
// Peak of the 20 ms from the current position: left in the low 16 bits,
// right in the high 16 bits; advances the position past what it measured.
uint32_t BASS_ChannelGetLevel(uint32_t handle);
// Decodes up to `length` bytes of 16-bit samples into `buffer`; returns the
// bytes written, or BASS_FAIL32 on error (BASS_ERROR_ENDED at the end).
uint32_t BASS_ChannelGetData(uint32_t handle, void *buffer, uint32_t length);

// Our own addition, not a BASS call: what the channel met in the song since
// the last call and decoded past (damaged audio skipped or played as
// silence, and where), a line each ending in a line feed; "" when nothing.
// Each is said once, however many times the song was decoded. The text is
// good until the next call for the channel.
const char *BASS_ChannelGetNotes(uint32_t handle);

// Tempo of the channel between two times, in beats per minute; 0 when no
// tempo was found. The channel stays open for later use.
float BASS_FX_BPM_DecodeGet(uint32_t chan, double startSec, double endSec, uint32_t minMaxBpm,
                            uint32_t flags, void *proc);

#ifdef __cplusplus
}
#endif
