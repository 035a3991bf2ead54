/*
 * Runs stepchart::runChart inside the test process, so the working directory and descriptors 1 and
 * 2 are changed for the run and put back afterwards. The result is read into memory before the
 * temporary folder is deleted.
 */
#include "tests/app/run_harness.h"

#include "app/run.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace harness {
namespace fs = std::filesystem;

std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

namespace {

// Points a standard descriptor at a file for the duration of a run.
struct Capture {
    int fd;
    int saved;
    fs::path path;
    // Flushing first sends text already buffered to the old target instead of the capture file;
    // the duplicate in saved keeps that target open.
    Capture(int which, const fs::path &to) : fd(which), path(to) {
        std::fflush(nullptr);
        saved = dup(fd);
        const int file = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(file, fd);
        close(file);
    }
    // Buffered output must be flushed while the descriptor still points at the file, or it would
    // miss the capture. Call this once, as it closes saved.
    std::string finish() {
        std::fflush(nullptr);
        dup2(saved, fd);
        close(saved);
        return readFile(path);
    }
};

} // namespace

RunResult runIn(const std::vector<std::string> &args, void (*prepare)(const fs::path &)) {
    // Process id and counter together keep the folders of parallel processes and repeated runs
    // apart.
    static int counter = 0;
    const fs::path base = fs::temp_directory_path() / ("stepchart-run-" + std::to_string(getpid()) +
                                                       "-" + std::to_string(counter++));
    fs::remove_all(base);
    const fs::path folder = base / "work";
    fs::create_directories(folder);
    if (prepare)
        prepare(folder);

    // Holds pointers into args, which outlives the run.
    std::vector<const char *> argv{"stepchart"};
    for (const auto &a : args)
        argv.push_back(a.c_str());

    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    // The captures sit beside the work folder, so the run does not find them in its current
    // directory.
    Capture out(1, base / "stdout");
    Capture err(2, base / "stderr");
    RunResult result;
    result.status = stepchart::runChart(static_cast<int>(argv.size()), argv.data());
    result.err = err.finish();
    result.out = out.finish();
    fs::current_path(previous);

    const fs::path chart = folder / "my.sm";
    // Without a chart the optional stays empty, which differs from an empty file.
    if (fs::is_regular_file(chart))
        result.file = readFile(chart);
    fs::remove_all(base);
    return result;
}

} // namespace harness
