// Runs the Windows build, stepchart.exe, under Wine the way cli::run runs the
// Linux binary: in a folder of the test's choosing, capturing what it writes.
// Wine keeps its own prefix under the build tree, made on first use, and a
// wine server that outlives each run by a while, so that a run costs well
// under a second once the first has started it.
#pragma once

#include "tests/e2e/cli_harness.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wine {

// Makes Wine ready for `as` (the tests' own user when empty): the prefix,
// the server, and one run of the exe that must print its usage. Empty when
// ready, otherwise what went wrong, for the test to fail with.
std::string start(const std::optional<cli::Identity> &as = std::nullopt);

// Runs stepchart.exe with `args` in `folder`; start() first. Gives up after
// `timeoutSeconds`.
cli::Outcome run(const std::filesystem::path &folder, const std::vector<std::string> &args,
                 const std::optional<cli::Identity> &as = std::nullopt, int timeoutSeconds = 300);

// Runs another Windows program under the same prefix and server, in
// `folder`, with what it writes kept beside that folder; start() first.
cli::Outcome runProgram(const std::filesystem::path &folder, const std::string &exe,
                        const std::vector<std::string> &args, int timeoutSeconds = 300);

// A Unix path as Windows sees it under Wine, which maps Z: to /.
std::string windowsPath(const std::filesystem::path &unixPath);

} // namespace wine
