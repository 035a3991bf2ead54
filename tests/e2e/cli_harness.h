// Runs the built stepchart binary as a user would: in a folder of the test's
// choosing, with arguments and environment given, capturing its standard
// output, standard error, exit status and the my.sm it leaves behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cli {

struct Outcome {
    int status = -1000; // exit status 0..255, or -signal when killed
    std::string out;
    std::string err;
    std::optional<std::string> file; // my.sm, when it is a regular file
};

// A fresh empty folder under the system's temporary folder, removed by the
// destructor.
struct TempFolder {
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;
    std::filesystem::path path;
};

// The project's test audio (gen/, hostile/, modules/), made by make-test-audio.
std::filesystem::path testAudio();
std::string readFile(const std::filesystem::path &path);

// Where two runs' bytes first differ, with the bytes around it (CR and LF
// spelt out), each side under its name; empty when they are the same.
std::string firstDifference(const std::string &left, const std::string &right,
                            const std::string &leftName, const std::string &rightName);

// What is at folder/my.sm: its kind and its bytes or link target, so that
// "untouched" can be checked for a file, a folder and a link alike.
std::string chartSnapshot(const std::filesystem::path &folder);

// A user to run the binary as.
struct Identity {
    uid_t uid;
    gid_t gid;
};

// Root ignores file permissions, so tests of unreadable songs and read-only
// folders run the binary as "nobody" when they run as root; empty otherwise
// (the tests' own user is then subject to permissions already).
std::optional<Identity> unprivileged();

// True when a file without write permission refuses to be opened for
// writing by `as` (or by the tests' own user): false under a privileged
// user that cannot be dropped, where permission tests must be skipped.
bool permissionsHold(const std::optional<Identity> &as);

// Runs the binary in `folder`; `env` entries "NAME=value" are added to the
// environment, replacing any inherited entry of the same name. Gives up
// (killing the process) after `timeoutSeconds`. With `as`, the binary runs
// as that user.
Outcome run(const std::filesystem::path &folder, const std::vector<std::string> &args,
            const std::vector<std::string> &env = {}, int timeoutSeconds = 120,
            const std::optional<Identity> &as = std::nullopt);

// The same for any program: `command` is its full path, then its arguments.
Outcome runCommand(const std::filesystem::path &folder, const std::vector<std::string> &command,
                   const std::vector<std::string> &env = {}, int timeoutSeconds = 120,
                   const std::optional<Identity> &as = std::nullopt);

// `command` as it is started: in a cross build (STEPCHART_EMULATOR), after
// the emulator that runs the build's programs, as the tests themselves run.
std::vector<std::string> withEmulator(std::vector<std::string> command);

// The names of the partial charts (NAME.partial-XXXXXX) left in a folder,
// each followed by a space; empty when there are none.
std::string partialFiles(const std::filesystem::path &folder);

// A small tmpfs mounted on `folder` and filled until `free` bytes are left
// (whole pages: 4096 leaves room for one small file); unmounted by the
// destructor. Only root may mount: `mounted` says whether it worked.
struct SmallDisk {
    SmallDisk(const std::filesystem::path &folder, std::uintmax_t free);
    ~SmallDisk();
    SmallDisk(const SmallDisk &) = delete;
    SmallDisk &operator=(const SmallDisk &) = delete;
    std::filesystem::path at;
    bool mounted = false;
};

// The lines of a text, split on CR LF.
std::vector<std::string> crlfLines(const std::string &text);

} // namespace cli
