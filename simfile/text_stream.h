// Text output streams for the chart file and for standard output. Every
// "\n" is written as the two bytes CR LF, on every platform, and no other
// byte is changed. A stream remembers whether any write failed so that the
// run can report it instead of claiming success.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace stepchart {

struct TextStream {
    std::FILE *file = nullptr;
    bool failed = false;   // a write, flush or close went wrong
    int errorNumber = 0;   // the system's code for the first failure, 0 when unknown
};

// Creates or empties the file (a UTF-8 name); false, with the reason kept,
// when it cannot.
bool openTextStream(TextStream &stream, const char *path);
// Wraps an already open stdio stream such as stdout; it is never closed.
TextStream textStreamOn(std::FILE *file);
void writeText(TextStream &stream, std::string_view text);
// Flushes; for an opened file also closes it. False when anything written
// to the stream since it was opened failed to reach its destination.
bool closeTextStream(TextStream &stream);
bool flushTextStream(TextStream &stream);

// The standard output stream used by the row echo and error messages.
TextStream &standardOutput();

} // namespace stepchart
