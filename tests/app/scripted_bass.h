// A scripted stand-in for the audio engine: the calls of bass.h answer from
// a script that a test sets up, and every call is recorded. It lets the run
// sequence and the step rows be tested without a decoder or a file.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace scripted {

struct Script {
    bool initSucceeds = true;
    std::int32_t initError = 8;
    std::uint32_t streamHandle = 7; // 0: the stream loader refuses the file
    std::uint32_t musicHandle = 0;  // 0: the module loader refuses it too
    std::int32_t openError = 41;    // error code after a refused load
    std::string openReason;         // the words after a refused load
    std::uint64_t lengthBytes = 441000;
    double seconds = 2.5; // what Bytes2Seconds answers
    float bpm = 120.0f;
    std::int32_t bpmError = 0;         // the tempo pass could not decode the song
    std::vector<std::uint32_t> levels; // one level word per GetLevel call
    std::set<std::size_t> failedMoves; // SetPosition calls (0-based) that fail
    std::int32_t moveError = 5;
    std::set<std::size_t> failedLevels; // GetLevel calls (0-based) that fail
    std::int32_t levelError = 7;
};

Script &script();
std::vector<std::string> &calls(); // "Init", "StreamCreateFile", ...
std::vector<double> &movedTo();    // seconds asked of Seconds2Bytes, in order
void reset();

} // namespace scripted
