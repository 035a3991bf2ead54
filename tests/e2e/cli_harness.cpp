/*
 * Starts a program in a forked child, with its output sent to files beside the working folder,
 * waits for it with a time limit and gathers what it left into an Outcome. An optional identity
 * decides which copy of the binary and of the emulator's sysroot is started, and the child takes
 * that identity on just before it enters the folder. Around this stand fixtures that clean up in
 * their destructors and helpers that describe folders and byte strings for a test to compare.
 */
#include "tests/e2e/cli_harness.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace cli {
namespace fs = std::filesystem;

TempFolder::TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "stepchart-cli-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so `pattern` must be a writable string
    // and holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    path = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // Give back write permission taken away by a test before removing.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
}

fs::path testAudio() { return STEPCHART_TEST_AUDIO_DIR; }

// The order of a directory walk is unspecified, so with several partial files the names may come
// in any order.
std::string partialFiles(const fs::path &folder) {
    std::string names;
    for (const auto &entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(".partial-") != std::string::npos)
            names += entry.path().filename().string() + " ";
    return names;
}

SmallDisk::SmallDisk(const fs::path &folder, std::uintmax_t free) : at(folder) {
    if (geteuid() != 0)
        return;
    const std::string mount = "mount -t tmpfs -o size=64k,mode=0777 stepchart-small '" +
                              folder.string() + "' 2>/dev/null";
    mounted = std::system(mount.c_str()) == 0;
    if (!mounted)
        return;
    // Asked after the mount, so the figures are those of the tmpfs. With 65536 bytes available and
    // `free` at 4096, the filler takes 61440. The comparison keeps the unsigned subtraction from
    // wrapping when less than `free` is available.
    const auto space = fs::space(folder);
    std::ofstream(folder / "filler", std::ios::binary)
        << std::string(space.available > free ? space.available - free : 0, 'x');
}

// A mounted folder cannot be removed, so a SmallDisk inside a TempFolder has to be destroyed
// first, which declaring it second ensures.
SmallDisk::~SmallDisk() {
    if (mounted && std::system(("umount '" + at.string() + "'").c_str()) != 0)
        std::fprintf(stderr, "could not unmount %s\n", at.c_str());
}

// Binary mode keeps CR LF pairs as they are. A file that cannot be opened reads as an empty
// string.
std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

namespace {

std::string printable(const std::string &bytes) {
    std::string text;
    for (const char c : bytes) {
        if (c == '\r')
            text += "\\r";
        else if (c == '\n')
            text += "\\n";
        else
            text += c;
    }
    return text;
}

} // namespace

std::string firstDifference(const std::string &left, const std::string &right,
                            const std::string &leftName, const std::string &rightName) {
    if (left == right)
        return "";
    std::size_t at = 0;
    while (at < left.size() && at < right.size() && left[at] == right[at])
        ++at;
    // Up to 20 matching bytes are shown before the difference: at byte 50 the excerpt starts at 30
    // and runs to 89. When one text is the start of the other, `at` is the shorter size, and as
    // `from` never exceeds `at`, substr cannot throw.
    const std::size_t from = at < 20 ? 0 : at - 20;
    return "differ at byte " + std::to_string(at) + " (sizes " + std::to_string(left.size()) +
           " and " + std::to_string(right.size()) + "): " + leftName + " \"" +
           printable(left.substr(from, 60)) + "\", " + rightName + " \"" +
           printable(right.substr(from, 60)) + "\"";
}

std::string chartSnapshot(const fs::path &folder) {
    const fs::path mySm = folder / "my.sm";
    // symlink_status looks at the link itself, so a link to a folder, or to nothing, is reported
    // as a link.
    const auto status = fs::symlink_status(mySm);
    if (fs::is_symlink(status))
        return "link to " + fs::read_symlink(mySm).string();
    if (fs::is_directory(status))
        return "folder";
    if (fs::is_regular_file(status))
        return "file: " + readFile(mySm);
    return "absent";
}

namespace {

// In a forked child: become `as`, all groups dropped. False when refused.
bool become(const Identity &as) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups or its gid.
    return setgroups(0, nullptr) == 0 && setgid(as.gid) == 0 && setuid(as.uid) == 0;
}

// "PATH=/bin" gives "PATH"; an entry without "=" is its own name.
std::string nameOf(const std::string &entry) { return entry.substr(0, entry.find('=')); }

// The binary to start as `as`: the build's own, or for another user a copy in
// a folder anyone may enter, since the build tree may lie where that user
// cannot reach (a clone in root's private home).
std::string binaryFor(const std::optional<Identity> &as) {
    if (!as)
        return STEPCHART_BINARY;
    // Both statics are made on the first call for another user and serve until the process ends,
    // when the folder is removed. Forked children must therefore leave through _exit: a plain exit
    // would run the destructor and delete the folder under the parent.
    static const TempFolder shared;
    static const std::string copy = [] {
        const fs::path path = shared.path / "stepchart";
        fs::copy_file(STEPCHART_BINARY, path, fs::copy_options::overwrite_existing);
        // mkdtemp makes a folder only its owner may enter, so it has to be opened up.
        fs::permissions(shared.path, fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        return path.string();
    }();
    return copy;
}

} // namespace

std::optional<Identity> unprivileged() {
    if (geteuid() != 0)
        return std::nullopt;
    const passwd *nobody = getpwnam("nobody");
    if (nobody != nullptr)
        return Identity{nobody->pw_uid, nobody->pw_gid};
    return Identity{65534, 65534};
}

bool permissionsHold(const std::optional<Identity> &as) {
    TempFolder folder;
    const fs::path probe = folder.path / "read-only";
    { std::ofstream(probe) << "x"; }
    fs::permissions(probe, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    if (as && chown(probe.c_str(), as->uid, as->gid) != 0)
        return false;
    // Dropping to another user cannot be undone, so a child does it. It exits with 0 when the open
    // is refused, 1 when it succeeds and 2 when the identity could not be taken on; only 0 counts
    // as true.
    const pid_t pid = fork();
    if (pid == 0) {
        if (as && !become(*as))
            _exit(2);
        _exit(open(probe.c_str(), O_WRONLY) < 0 ? 0 : 1);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

namespace {

#ifdef STEPCHART_EMULATOR
// The emulator's sysroot lies in the caller's cache, where another user may
// not reach it: for that user, the same files linked (or, across file
// systems, copied) once into a folder anyone may enter.
std::string sysrootFor(const std::string &sysroot, const std::optional<Identity> &as) {
    if (!as)
        return sysroot;
    static const TempFolder shared;
    // Made from the sysroot of the first call; later calls get the same path.
    static const std::string copy = [&sysroot] {
        const fs::path path = shared.path / "sysroot";
        std::error_code linked;
        fs::copy(sysroot, path,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                     fs::copy_options::create_hard_links,
                 linked);
        if (linked) {
            // A failed linking may leave half a tree, and the plain copy would stop at files that
            // already exist.
            fs::remove_all(path);
            fs::copy(sysroot, path, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        // Only the outer folder is opened up: a hard link shares its mode with the original, so
        // changing modes inside would change the caller's sysroot.
        fs::permissions(shared.path, fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
        return path.string();
    }();
    return copy;
}
#endif

std::vector<std::string> withEmulator(std::vector<std::string> command,
                                      const std::optional<Identity> &as) {
#ifdef STEPCHART_EMULATOR
    const std::string emulator = STEPCHART_EMULATOR;
    std::vector<std::string> prefix;
    // Splits at each "|": "emu|-L|/sys" gives "emu", "-L" and "/sys", and the last, as it follows
    // "-L", goes through sysrootFor. With no further "|", `end` is the string's size, and the next
    // `start` lies past it and ends the loop.
    for (std::size_t start = 0; start <= emulator.size();) {
        const std::size_t end = std::min(emulator.find('|', start), emulator.size());
        prefix.push_back(emulator.substr(start, end - start));
        if (prefix.size() >= 2 && prefix[prefix.size() - 2] == "-L")
            prefix.back() = sysrootFor(prefix.back(), as);
        start = end + 1;
    }
    command.insert(command.begin(), prefix.begin(), prefix.end());
#else
    (void)as;
#endif
    return command;
}

} // namespace

std::vector<std::string> withEmulator(std::vector<std::string> command) {
    return withEmulator(std::move(command), std::nullopt);
}

Outcome run(const fs::path &folder, const std::vector<std::string> &args,
            const std::vector<std::string> &env, int timeoutSeconds,
            const std::optional<Identity> &as) {
    std::vector<std::string> command{binaryFor(as)};
    command.insert(command.end(), args.begin(), args.end());
    return runCommand(folder, command, env, timeoutSeconds, as);
}

Outcome runCommand(const fs::path &folder, const std::vector<std::string> &command,
                   const std::vector<std::string> &env, int timeoutSeconds,
                   const std::optional<Identity> &as) {
    // Kept beside the folder, so that a test listing the folder finds only what the program left.
    // Runs going on at once need different folders, or they would write to the same two files.
    const fs::path outPath = folder.parent_path() / (folder.filename().string() + ".stdout");
    const fs::path errPath = folder.parent_path() / (folder.filename().string() + ".stderr");

    std::vector<std::string> argStore = command;
    argStore = withEmulator(argStore, as);
    // These pointers lead into the strings of `argStore`, which must stay unchanged until execve;
    // the same holds for `envp` and `envStore`.
    std::vector<char *> argv;
    for (auto &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char **e = environ; *e; ++e) {
        const std::string name = nameOf(*e);
        bool replaced = false;
        // An inherited entry is dropped when `env` names it too, because a program given the same
        // name twice may pick either.
        for (const auto &added : env)
            replaced = replaced || nameOf(added) == name;
        if (!replaced)
            envStore.emplace_back(*e);
    }
    envStore.insert(envStore.end(), env.begin(), env.end());
    std::vector<char *> envp;
    for (auto &e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // The output files are opened before the identity changes, since the other user may not be
        // able to create them. The chdir comes after, so the folder is entered with that user's
        // rights. A failure in any of these steps shows up as exit status 127.
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || (as && !become(*as)) || chdir(folder.c_str()) != 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // execve does not search PATH, and it returns only when it fails.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }

    Outcome outcome;
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    // WNOHANG makes waitpid return 0 while the child still runs, so the loop checks the deadline
    // about every 5 ms.
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // This wait blocks until the killed child is collected. Its status is then -9, unless
            // it had already ended by itself, in which case its own status is kept.
            waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(wstatus))
        outcome.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus))
        outcome.status = -WTERMSIG(wstatus);
    outcome.out = readFile(outPath);
    outcome.err = readFile(errPath);
    fs::remove(outPath);
    fs::remove(errPath);
    std::error_code unresolved; // a link loop is no chart
    // Follows links, so a my.sm that links to a regular file is read as well; otherwise `file`
    // stays empty.
    if (fs::is_regular_file(folder / "my.sm", unresolved))
        outcome.file = readFile(folder / "my.sm");
    return outcome;
}

// "a\r\nb\r\n" gives "a" and "b", with no empty line for the closing CR LF, while an empty line in
// the middle is kept. A lone CR or LF stays in its line, and text after the last CR LF becomes a
// line of its own.
std::vector<std::string> crlfLines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

} // namespace cli
