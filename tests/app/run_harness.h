// Runs the whole sequence in a fresh temporary folder with standard output
// and standard error captured, and reads back what my.sm holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace harness {

struct RunResult {
    int status = 0;
    std::string out;                 // standard output, bytes
    std::string err;                 // standard error, bytes
    std::optional<std::string> file; // my.sm, when it exists
};

std::string readFile(const std::filesystem::path &path);

// `prepare` may lay files in the folder before the run.
RunResult runIn(const std::vector<std::string> &args,
                void (*prepare)(const std::filesystem::path &) = nullptr);

} // namespace harness
