/*
 * Answers the engine's C functions from one shared script, so a run gets fixed handles, lengths,
 * tempos and levels instead of decoded audio. A test resets the state, fills in the script, runs
 * the program and then inspects what was asked. Setup, loading, length, tempo and release calls go
 * into a text log, while row times are kept as numbers in a separate list.
 */
#include "tests/app/scripted_bass.h"

#include "audio/bass.h"

namespace scripted {
namespace {
Script current;
std::vector<std::string> log;
std::vector<double> moves;
std::int32_t lastError = 0;
// Both counters are zero-based call indexes, matched against the script's failure sets and level
// list.
std::size_t moveCalls = 0;
std::size_t levelCalls = 0;
} // namespace

Script &script() { return current; }
std::vector<std::string> &calls() { return log; }
std::vector<double> &movedTo() { return moves; }
// Needed before every run, because a counter left over from an earlier run would shift which
// scripted level or failure each call meets.
void reset() {
    current = Script{};
    log.clear();
    moves.clear();
    lastError = 0;
    moveCalls = 0;
    levelCalls = 0;
}

} // namespace scripted

using namespace scripted;

extern "C" {

int32_t BASS_Init(int32_t, uint32_t, uint32_t, void *, const void *) {
    log.push_back("Init");
    lastError = current.initSucceeds ? 0 : current.initError;
    return current.initSucceeds ? 1 : 0;
}
int32_t BASS_Free(void) {
    log.push_back("Free");
    return 1;
}
int32_t BASS_ErrorGetCode(void) { return lastError; }
const char *BASS_ChannelGetNotes(uint32_t) { return ""; }
// The scripted words are returned for any nonzero last error, not just after a refused load.
const char *BASS_ErrorGetReason(void) { return lastError == 0 ? "" : current.openReason.c_str(); }

uint32_t BASS_StreamCreateFile(int32_t, const void *, uint64_t, uint64_t, uint32_t flags) {
    log.push_back("StreamCreateFile " + std::to_string(flags));
    lastError = current.streamHandle ? 0 : current.openError;
    return current.streamHandle;
}
uint32_t BASS_MusicLoad(int32_t, const void *, uint64_t, uint32_t, uint32_t flags, uint32_t freq) {
    log.push_back("MusicLoad " + std::to_string(flags) + " " + std::to_string(freq));
    lastError = current.musicHandle ? 0 : current.openError;
    return current.musicHandle;
}
uint64_t BASS_ChannelGetLength(uint32_t, uint32_t) {
    log.push_back("GetLength");
    return current.lengthBytes;
}
double BASS_ChannelBytes2Seconds(uint32_t, uint64_t) { return current.seconds; }
uint64_t BASS_ChannelSeconds2Bytes(uint32_t, double pos) {
    moves.push_back(pos);
    // With the default script, 2.5 seconds gives 441000, the same as its default length in bytes.
    return static_cast<uint64_t>(pos * 176400.0);
}
int32_t BASS_ChannelSetPosition(uint32_t, uint64_t, uint32_t) {
    const bool fails = current.failedMoves.count(moveCalls++) != 0;
    lastError = fails ? current.moveError : 0;
    return fails ? 0 : 1;
}
uint64_t BASS_ChannelGetPosition(uint32_t, uint32_t) { return 0; }
uint32_t BASS_ChannelGetLevel(uint32_t) {
    const std::size_t i = levelCalls++;
    // A failing call still uses up its index, so the level word at that position is skipped, not
    // handed to the next call.
    if (current.failedLevels.count(i) != 0) {
        lastError = current.levelError;
        return BASS_FAIL32;
    }
    lastError = 0;
    // Calls past the end of the list read as silence, so a test that ignores levels can leave it
    // empty.
    return i < current.levels.size() ? current.levels[i] : 0;
}
uint32_t BASS_ChannelGetData(uint32_t, void *, uint32_t) { return BASS_FAIL32; }
float BASS_FX_BPM_DecodeGet(uint32_t chan, double startSec, double endSec, uint32_t minMax,
                            uint32_t flags, void *proc) {
    log.push_back("BPM " + std::to_string(chan) + " " + std::to_string(startSec) + " " +
                  std::to_string(endSec) + " " + std::to_string(minMax) + " " +
                  std::to_string(flags) + (proc ? " proc" : " null"));
    lastError = current.bpmError;
    // A tempo of 0 can also be scripted as a success; just the last error tells the two apart.
    return current.bpmError != 0 ? 0.0f : current.bpm;
}

} // extern "C"
