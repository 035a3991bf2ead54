// One song file through the engine the way a run of the program uses it:
// start, open as a stream or else as a module, length, tempo, a move and a
// level at a few positions, a full decode, the notes, release. Every answer is checked
// against what bass.h promises, so that the fuzzer finds broken promises as
// well as crashes, and a regression test can replay what it found.
#pragma once

#include <cstdint>
#include <string>

namespace stepchart::fuzz {

struct ExerciseLimits {
    // The tempo is detected, and moves and levels are tried, within this
    // many seconds from the start; a full decode is checked only for songs
    // no longer than that.
    double seconds = 1e300;
};

// The first broken promise, or empty when every answer kept to the contract
// (including a file that neither loader accepts, refused with code 41).
std::string exerciseEngine(const std::string &path, const ExerciseLimits &limits = {});

} // namespace stepchart::fuzz
