// POSIX systems: names are bytes, passed through unchanged.
#include "platform/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace stepchart::platform {

std::vector<std::string> commandLine(int argc, char *argv[]) {
    return std::vector<std::string>(argv, argv + argc);
}

void guardStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is the closed one.
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

void setBinaryOutput() {}

namespace {
// Whether deferBrokenPipe took SIGPIPE's default action away.
bool brokenPipeDeferred = false;
} // namespace

void deferBrokenPipe() {
    struct sigaction previous {};
    if (::sigaction(SIGPIPE, nullptr, &previous) != 0 || previous.sa_handler != SIG_DFL)
        return; // a caller that ignores it keeps it so
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    brokenPipeDeferred = ::sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

bool isBrokenPipe(int code) { return code == EPIPE; }

void endByBrokenPipe() {
    if (!brokenPipeDeferred)
        return;
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    ::sigaction(SIGPIPE, &deflt, nullptr);
    ::raise(SIGPIPE); // returns only when the caller blocked it
}

void printError(std::string_view utf8) { std::fwrite(utf8.data(), 1, utf8.size(), stderr); }

bool isRegularFile(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {
FileIdentity identityOf(const struct stat &info) {
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino),
                        static_cast<std::int64_t>(info.st_size)};
}
} // namespace

bool fileIdentity(const std::string &path, FileIdentity &identity) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return false;
    identity = identityOf(info);
    return true;
}

bool fileIdentity(std::FILE *file, FileIdentity &identity) {
    struct stat info {};
    if (file == nullptr || ::fstat(::fileno(file), &info) != 0)
        return false;
    identity = identityOf(info);
    return true;
}

std::FILE *openFileRead(const std::string &path) { return std::fopen(path.c_str(), "rb"); }

int openDescriptorRead(const std::string &path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

bool openFileStream(std::ifstream &stream, const std::string &path) {
    stream.open(path, std::ios::binary);
#ifdef STEPCHART_TEST_SEAMS
    // Only in the test build of the program: with STEPCHART_TEST_REMOVE_MODULE
    // in the environment, a module's file is removed as soon as it is opened
    // (the stream stays readable), as a song deleted while the run reads it.
    if (stream.is_open() && std::getenv("STEPCHART_TEST_REMOVE_MODULE") != nullptr)
        ::unlink(path.c_str());
#endif
    return stream.is_open();
}

// off_t is 64 bits on 64-bit systems, and on 32-bit ones built with
// _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

bool seekFile(std::FILE *file, std::int64_t offset, int whence) {
    return ::fseeko(file, static_cast<off_t>(offset), whence) == 0;
}

std::int64_t tellFile(std::FILE *file) { return ::ftello(file); }

int lastErrorCode() { return errno; }

std::string errorText(int code) {
    if (code == errorNotFileOrDevice)
        return "Not a regular file or a device";
    return std::strerror(code);
}

// The program is single-threaded: nothing of its own is lost while muted.
StderrMuted::StderrMuted() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0)
        ::dup2(null, 2);
    if (null >= 0)
        ::close(null);
}

StderrMuted::~StderrMuted() {
    if (saved_ < 0)
        return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
}

// --- The replaced file -------------------------------------------------

namespace {

// The partial file's name for the signal handler, which may only look at
// plain memory and call async-signal-safe functions.
char partialName[PATH_MAX + 32];
volatile sig_atomic_t partialArmed = 0;

// The signals that interrupt a run and remove its partial file.
constexpr int interruptions[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void removePartialAndStop(int signal) {
    if (partialArmed)
        ::unlink(partialName);
    // SA_RESETHAND has restored the default action: the signal, raised again,
    // ends the process as it would have ended without us (status 130, 143).
    ::raise(signal);
}

void armInterruptCleanup(const std::string &partial) {
    if (partial.size() >= sizeof partialName)
        return; // longer than any path the system opens
    std::memcpy(partialName, partial.c_str(), partial.size() + 1);
    partialArmed = 1;
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (const int signal : interruptions) {
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue; // a run started with the signal ignored (nohup) keeps it so
        struct sigaction action {};
        action.sa_handler = removePartialAndStop;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

void disarmInterruptCleanup() { partialArmed = 0; }

sigset_t interruptionSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : interruptions)
        sigaddset(&set, signal);
    return set;
}

// Interruptions that arrive from here on wait, and since nothing releases
// them, the process ends as it would have without them.
void holdInterruptions() {
    const sigset_t held = interruptionSet();
    ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
}

#ifdef STEPCHART_TEST_SEAMS
// Only in the test build of the program (never installed): with
// STEPCHART_TEST_PAUSE=before-hold or after-hold in the environment, the
// commit says "paused WHERE" on standard error at that point and waits
// there (up to 30 s) for an interruption, so that a test can send one at a
// known moment: before the hold it ends the process, after it it waits.
void pauseForTest(const char *where) {
    const char *asked = std::getenv("STEPCHART_TEST_PAUSE");
    if (asked == nullptr || std::strcmp(asked, where) != 0)
        return;
    const std::string note = std::string("paused ") + where + "\n";
    if (::write(2, note.data(), note.size()) < 0)
        return;
    for (int waited = 0; waited < 3000; ++waited) {
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        for (const int signal : interruptions)
            if (sigismember(&pending, signal) == 1)
                return;
        const struct timespec tick { 0, 10'000'000 };
        ::nanosleep(&tick, nullptr);
    }
}

// With STEPCHART_TEST_FAIL=write, fsync, close or rename, that step of the
// commit fails as the disk can make it fail (no space, an I/O error, a
// quota found at close as NFS finds it, a rename refused), so that a test
// reaches each failure path.
bool failForTest(const char *step, int code) {
    const char *asked = std::getenv("STEPCHART_TEST_FAIL");
    if (asked == nullptr || std::strcmp(asked, step) != 0)
        return false;
    errno = code;
    return true;
}
#else
void pauseForTest(const char *) {}
bool failForTest(const char *, int) { return false; }
#endif

std::string folderOf(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// What `name` finally names, through any chain of symbolic links; the name
// itself when it is not a link. Stops after as many links as the system
// would follow, leaving the open to report the loop.
std::string followLinks(std::string name) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return name;
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        const ssize_t length = ::readlink(name.c_str(), target.data(), target.size());
        if (length < 0)
            return name;
        target.resize(static_cast<std::size_t>(length));
        name = target.front() == '/' ? target : folderOf(name) + "/" + target;
    }
    return name;
}

bool replaceableOrDevice(mode_t mode) { return S_ISREG(mode) || S_ISCHR(mode) || S_ISBLK(mode); }

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

struct ReplacementFile::Handle {
    std::string target;  // the file to replace
    std::string partial; // empty when writing straight into a device
    int fd = -1;
};

ReplacementFile::ReplacementFile() = default;
ReplacementFile::~ReplacementFile() { discard(); }

bool ReplacementFile::open(const std::string &name) {
    discard();
    error_ = 0;
    auto handle = std::make_unique<Handle>();
    handle->target = followLinks(name);

    mode_t mode;
    struct stat st {};
    if (::stat(handle->target.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error_ = EISDIR;
            return false;
        }
        // Only a file is replaced and only a device written through: a
        // named pipe would hold the run until something reads it.
        if (!replaceableOrDevice(st.st_mode)) {
            error_ = errorNotFileOrDevice;
            return false;
        }
        // Opened without emptying it: the same permission check as writing
        // it in place, with nothing changed. Without blocking, and its kind
        // checked again on the open file, in case the name changed since.
        const int probe =
            ::open(handle->target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (probe < 0) {
            error_ = errno;
            return false;
        }
        const bool known = ::fstat(probe, &st) == 0;
        if (!known || !replaceableOrDevice(st.st_mode)) {
            error_ = known ? errorNotFileOrDevice : errno;
            ::close(probe);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            // A device: written as it is, and as a terminal expects, waiting.
            ::fcntl(probe, F_SETFL, ::fcntl(probe, F_GETFL) & ~O_NONBLOCK);
            handle->fd = probe;
            handle_ = std::move(handle);
            return true;
        }
        ::close(probe);
        mode = st.st_mode & 07777;
    } else if (errno == ENOENT) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask; // what a plainly created file would get
    } else {
        // Not there is the one failure that means a new chart: a link loop,
        // a folder it may not enter or a name too long is reported, lest
        // the chart take the place of a link on the way.
        error_ = errno;
        return false;
    }

    // An interruption waits while the partial file is made and its clean-up
    // set up, so that none can leave the file behind.
    std::string pattern = handle->target + ".partial-XXXXXX";
    const sigset_t held = interruptionSet();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &held, &previous);
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    const int created = errno;
    if (fd >= 0)
        armInterruptCleanup(pattern);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) {
        error_ = created;
        return false;
    }
    handle->partial = pattern;
    handle->fd = fd;
    handle_ = std::move(handle);
    if (::fchmod(fd, mode) != 0) {
        error_ = errno;
        discard();
        return false;
    }
    return true;
}

bool ReplacementFile::commit(std::string_view bytes) {
    if (handle_ == nullptr) {
        if (error_ == 0)
            error_ = EBADF;
        return false;
    }
    Handle &h = *handle_;
    bool ok = !failForTest("write", ENOSPC) && writeAll(h.fd, bytes);
    if (ok && !h.partial.empty() && (failForTest("fsync", EIO) || ::fsync(h.fd) != 0))
        ok = false;
    if (!ok)
        error_ = errno;
    const bool closed = ::close(h.fd) == 0 && !failForTest("close", EDQUOT);
    if (!closed && ok) {
        error_ = errno;
        ok = false;
    }
    h.fd = -1;
    if (ok && !h.partial.empty()) {
        pauseForTest("before-hold");
        holdInterruptions();
        pauseForTest("after-hold");
        if (failForTest("rename", EPERM) || ::rename(h.partial.c_str(), h.target.c_str()) != 0) {
            error_ = errno;
            ok = false;
        } else {
            disarmInterruptCleanup();
            h.partial.clear();
            // The rename itself reaches the disk with the folder's entry.
            const int folder =
                ::open(folderOf(h.target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (folder >= 0) {
                ::fsync(folder);
                ::close(folder);
            }
        }
    }
    discard();
    return ok;
}

void ReplacementFile::discard() {
    if (handle_ == nullptr)
        return;
    if (handle_->fd >= 0)
        ::close(handle_->fd);
    if (!handle_->partial.empty()) {
        ::unlink(handle_->partial.c_str());
        disarmInterruptCleanup();
    }
    handle_.reset();
}

} // namespace stepchart::platform
