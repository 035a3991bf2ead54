#include "tests/e2e/wine_harness.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <map>

namespace wine {
namespace fs = std::filesystem;
namespace {

// Another user may not reach the build tree (a clone in root's private
// home): that user's prefix and a copy of the exe live in a folder anyone may
// enter, for as long as the tests run.
const fs::path &sharedFolder() {
    static const cli::TempFolder folder;
    static const bool open = [] {
        fs::permissions(folder.path, fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        return true;
    }();
    (void)open;
    return folder.path;
}

// A prefix belongs to one user: Wine refuses a prefix that is not the
// caller's own.
fs::path prefixFor(const std::optional<cli::Identity> &as) {
    if (as)
        return sharedFolder() / ("prefix-" + std::to_string(as->uid));
    return STEPCHART_WINE_PREFIX;
}

std::string exeFor(const std::optional<cli::Identity> &as) {
    if (!as)
        return STEPCHART_WINDOWS_EXE;
    const fs::path copy = sharedFolder() / "stepchart.exe";
    if (!fs::exists(copy)) {
        fs::copy_file(STEPCHART_WINDOWS_EXE, copy);
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    }
    return copy.string();
}

std::vector<std::string> environment(const std::optional<cli::Identity> &as) {
    return {
        "WINEPREFIX=" + prefixFor(as).string(),
        // What Wine would write into a home folder stays in the prefix.
        "HOME=" + prefixFor(as).string(),
        "WINEDEBUG=-all",
        // No prompts to install Mono or Gecko when the prefix is made, and
        // no menu entries.
        "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d",
        // Wine converts arguments and file names with the Unix character
        // set: UTF-8 so that a name reaches the exe as the Linux binary
        // sees it.
        "LC_ALL=C.UTF-8",
        "DISPLAY=",
    };
}

// Held while a prefix is made or its server started: tests run in parallel.
class PrefixLock {
public:
    explicit PrefixLock(const fs::path &prefix)
        : fd_(open((prefix.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ >= 0)
            flock(fd_, LOCK_EX);
    }
    ~PrefixLock() {
        if (fd_ >= 0)
            close(fd_);
    }
    PrefixLock(const PrefixLock &) = delete;
    PrefixLock &operator=(const PrefixLock &) = delete;

private:
    int fd_;
};

std::string describe(const cli::Outcome &outcome) {
    return "status " + std::to_string(outcome.status) + ", standard error:\n" + outcome.err;
}

// Wine itself, not the exe, sometimes fails a run on a loaded machine, and
// the same run then succeeds. Seen: status 1 before the exe has written a
// byte (once in hundreds of runs), and the loader's check at Wine's exit,
// "Inconsistency detected by ld.so: dl-fini.c", status 127 after the exe's
// whole output (once in some 800 runs). The exe never ends with 1 or 127
// nor writes that line, so such a run is repeated, once, and said so.
cli::Outcome runWine(const fs::path &folder, const std::vector<std::string> &command,
                     const std::optional<cli::Identity> &as, int timeoutSeconds) {
    cli::Outcome outcome = cli::runCommand(folder, command, environment(as), timeoutSeconds, as);
    if (outcome.status == 1 && outcome.out.empty() && outcome.err.empty()) {
        std::printf("Wine ended with status 1 and no output; running it again\n");
        outcome = cli::runCommand(folder, command, environment(as), timeoutSeconds, as);
    } else if (outcome.status == 127 &&
               outcome.err.find("Inconsistency detected by ld.so") != std::string::npos) {
        std::printf("Wine's loader failed its check at exit (status 127); running it again\n");
        outcome = cli::runCommand(folder, command, environment(as), timeoutSeconds, as);
    }
    return outcome;
}

std::string startOnce(const std::optional<cli::Identity> &as) {
    if (std::string(STEPCHART_WINE).empty() || std::string(STEPCHART_WINESERVER).empty())
        return "Wine was not found when the build was configured: install wine "
               "(scripts/install-deps windows) "
               "and configure again";
    if (!fs::is_regular_file(STEPCHART_WINDOWS_EXE))
        return std::string("no stepchart.exe at ") + STEPCHART_WINDOWS_EXE +
               " (STEPCHART_WINDOWS_EXE): build it with scripts/build-windows";
    const fs::path prefix = prefixFor(as);
    fs::create_directories(prefix.parent_path());
    PrefixLock lock(prefix);
    std::error_code ignored;
    fs::create_directory(prefix, ignored);
    if (as && chown(prefix.c_str(), as->uid, as->gid) != 0)
        return "cannot give " + prefix.string() + " to uid " + std::to_string(as->uid);

    // A persistent server, started before any run so that every later run
    // finds it: it leaves 30 s after its last client. Status 2 means one is
    // running already.
    const auto server =
        cli::runCommand(prefix, {STEPCHART_WINESERVER, "-p30"}, environment(as), 60, as);
    if (server.status != 0 && server.status != 2)
        return "wineserver did not start: " + describe(server);

    // The first run also makes the prefix, which takes several seconds.
    const auto probe = runWine(prefix, {STEPCHART_WINE, exeFor(as)}, as, 300);
    if (probe.status != 2 || probe.err.find("usage: stepchart SONG THRESHOLD") == std::string::npos)
        return std::string("Wine cannot run ") + STEPCHART_WINDOWS_EXE + ": " + describe(probe);
    return "";
}

} // namespace

std::string start(const std::optional<cli::Identity> &as) {
    static std::map<int, std::string> started; // by uid, -1 for our own
    const int key = as ? static_cast<int>(as->uid) : -1;
    const auto found = started.find(key);
    if (found != started.end())
        return found->second;
    return started[key] = startOnce(as);
}

cli::Outcome run(const fs::path &folder, const std::vector<std::string> &args,
                 const std::optional<cli::Identity> &as, int timeoutSeconds) {
    std::vector<std::string> command{STEPCHART_WINE, exeFor(as)};
    command.insert(command.end(), args.begin(), args.end());
    return runWine(folder, command, as, timeoutSeconds);
}

cli::Outcome runProgram(const fs::path &folder, const std::string &exe,
                        const std::vector<std::string> &args, int timeoutSeconds) {
    std::vector<std::string> command{STEPCHART_WINE, exe};
    command.insert(command.end(), args.begin(), args.end());
    return cli::runCommand(folder, command, environment(std::nullopt), timeoutSeconds);
}

std::string windowsPath(const fs::path &unixPath) {
    std::string path = "Z:" + fs::absolute(unixPath).lexically_normal().string();
    for (char &c : path)
        if (c == '/')
            c = '\\';
    return path;
}

} // namespace wine
