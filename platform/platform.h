// The one place that knows which operating system the program runs on: the
// command line as UTF-8 strings, files opened by UTF-8 names, standard output
// that passes bytes unchanged, and the system's words for an error. One
// implementation file per system (posix.cpp, windows.cpp), chosen by CMake;
// nothing above this asks which system it is on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace stepchart::platform {

// The program's arguments, its own name first, as UTF-8 (on Windows taken
// from the UTF-16 command line, not from argv).
std::vector<std::string> commandLine(int argc, char *argv[]);

// Any of standard input, output and error that is closed is opened on the
// null device, so that no file the program opens later takes its number
// (and with it the row echo). Called first thing.
void guardStandardDescriptors();

// Standard output writes every byte as given: the program writes its own
// CR LF and the C runtime must not add a CR before it.
void setBinaryOutput();

// A reader of standard output that goes away (a pipe into head) makes the
// writes fail with an error, where it would otherwise end the process, so
// that the run still writes its chart. Called first thing.
void deferBrokenPipe();
// True when `code` (see lastErrorCode) says the reader of a pipe went away.
bool isBrokenPipe(int code);
// Ends the process as the broken pipe would have ended it had it not been
// deferred (SIGPIPE: status 141 in the shell). Returns where there is no
// such signal (Windows) or the caller started the program with it ignored.
void endByBrokenPipe();

// Writes a message for the user, given in UTF-8, on standard error: the
// bytes as they are, except on a Windows console, which is given the
// characters so that it shows them in its own code page.
void printError(std::string_view utf8);

// True when `path` names a regular file (not a folder, not a device).
bool isRegularFile(const std::string &path);

// What tells one file from another while a song is read: the file itself
// (device and inode, or volume and file index) and its size. A file renamed
// over the song, or rewritten to another size, is no longer the same.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    std::int64_t size = -1;
    bool operator==(const FileIdentity &) const = default;
};
// The identity of the file `path` names now, or of an open stream; false
// when the system cannot say (the file has gone).
bool fileIdentity(const std::string &path, FileIdentity &identity);
bool fileIdentity(std::FILE *file, FileIdentity &identity);

// Opens for reading in binary mode; null on failure.
std::FILE *openFileRead(const std::string &path);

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
// The program's own code, beside the system's, for a name that is neither a
// file nor a device (a named pipe, a socket).
inline constexpr int errorNotFileOrDevice = -2;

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

// A file that is replaced whole or not at all. The new contents go to a
// partial file beside the one they replace (my.sm.partial-XXXXXX), which is
// flushed to the disk and then renamed over it; until then the old file is
// untouched. The partial file is removed on every failure, when the object
// goes, and when the process is interrupted (Ctrl-C, SIGTERM, SIGHUP),
// which then ends as interrupted processes do. From just before the rename
// on, those interruptions are held until the process ends: a process that
// replaced the file ends as finished, never as interrupted. On Windows a
// rename refused because another program has a file open (a virus scanner,
// an indexer) is tried again for about a second. A symbolic link is
// followed: the file it leads to is replaced, the link stays. A name that
// leads to a device such as /dev/null is written directly, as there is
// nothing to rename over.
class ReplacementFile {
public:
    ReplacementFile();
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;

    // Checks that `name` may be written (a file that is not read-only, a
    // device, or a name not there at all, in a folder that takes new files)
    // and creates the partial file. False, with error() telling why, when it
    // cannot (a folder, a named pipe, a link loop...); nothing is changed then.
    bool open(const std::string &name);
    // Writes the bytes, makes them durable and moves them into place. False,
    // with error() telling why, when any step fails; the old file is then
    // as it was and the partial file is gone. Either way the interruptions
    // stay held if the rename was reached.
    bool commit(std::string_view bytes);
    // Gives up: the partial file is removed, the old file stays.
    void discard();
    // The system's code for the first failure (see lastErrorCode).
    int error() const { return error_; }

private:
    struct Handle;
    std::unique_ptr<Handle> handle_;
    int error_ = 0;
};

} // namespace stepchart::platform
