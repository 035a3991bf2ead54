// Runs the built stepchart binary as a user would: in a folder of the test's
// choosing, with arguments and environment given, capturing its standard
// output, standard error, exit status and the my.sm it leaves behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace cli {

struct Outcome {
    int status = -1000;              // exit status 0..255, or -signal when killed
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

std::filesystem::path corpus();  // the shared audio corpus
std::string readFile(const std::filesystem::path &path);

// Runs the binary in `folder`; `env` entries "NAME=value" are added to the
// environment. Gives up (killing the process) after `timeoutSeconds`.
Outcome run(const std::filesystem::path &folder, const std::vector<std::string> &args,
            const std::vector<std::string> &env = {}, int timeoutSeconds = 120);

// The lines of a text, split on CR LF.
std::vector<std::string> crlfLines(const std::string &text);

} // namespace cli
