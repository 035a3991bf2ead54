// The one place that knows which operating system the program runs on: the
// command line as UTF-8 strings, files opened by UTF-8 names, standard output
// that passes bytes unchanged, and the system's words for an error. One
// implementation file per system (posix.cpp, windows.cpp), chosen by CMake;
// nothing above this asks which system it is on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace stepchart::platform {

// The program's arguments, its own name first, as UTF-8 (on Windows taken
// from the UTF-16 command line, not from argv).
std::vector<std::string> commandLine(int argc, char *argv[]);

// Standard output writes every byte as given: the program writes its own
// CR LF and the C runtime must not add a CR before it.
void setBinaryOutput();

// True when `path` names a regular file (not a folder, not a device).
bool isRegularFile(const std::string &path);

// Opens for reading in binary mode; null on failure.
std::FILE *openFileRead(const std::string &path);

// Creates or empties the file for writing in binary mode; null on failure,
// with lastErrorCode() telling why.
std::FILE *openFileWrite(const std::string &path);

// A descriptor open for reading, not passed on to child processes; -1 on
// failure.
int openDescriptorRead(const std::string &path);

// Opens `stream` on the file for binary reading; false on failure.
bool openFileStream(std::ifstream &stream, const std::string &path);

// Positions in a stream from openFileRead, 64-bit on every system (the C
// library's long is 32 bits on Windows, so fseek and ftell stop at 2 GiB).
// seekFile takes SEEK_SET, SEEK_CUR or SEEK_END and returns false on
// failure; tellFile returns -1 on failure.
bool seekFile(std::FILE *file, std::int64_t offset, int whence);
std::int64_t tellFile(std::FILE *file);

// The system's code for why the last file call failed (errno, or the
// Windows error code), and the system's words for such a code in UTF-8,
// without a trailing period or line end. 0 means unknown.
int lastErrorCode();
std::string errorText(int code);

// While one lives, standard error goes to the null device: for libraries
// that print notes of their own where only the program's messages belong.
class StderrMuted {
public:
    StderrMuted();
    ~StderrMuted();
    StderrMuted(const StderrMuted &) = delete;
    StderrMuted &operator=(const StderrMuted &) = delete;

private:
    int saved_ = -1;
};

} // namespace stepchart::platform
