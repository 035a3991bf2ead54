// Windows: the command line arrives and names are opened as UTF-16, while
// everything above sees UTF-8. Names are handed to the system as they are, so
// a path with the \\?\ prefix may be longer than MAX_PATH.
#include "platform/platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <iterator>

namespace stepchart::platform {
namespace {

std::wstring widen(const std::string &utf8) {
    if (utf8.empty())
        return {};
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

std::string narrow(const wchar_t *wide, int length) {
    if (length <= 0)
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(size), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide, length, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

} // namespace

// argv holds the arguments in the ANSI code page, which loses every
// character outside it; the UTF-16 command line holds them all.
std::vector<std::string> commandLine(int argc, char *argv[]) {
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i)
        args.push_back(narrow(wide[i], static_cast<int>(wcslen(wide[i]))));
    LocalFree(wide);
    return args;
}

void guardStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (_get_osfhandle(fd) != -1 && _get_osfhandle(fd) != -2)
            continue;
        const int null = _open("NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (null >= 0 && null != fd) {
            _dup2(null, fd);
            _close(null);
        }
    }
}

void setBinaryOutput() { _setmode(_fileno(stdout), _O_BINARY); }

// Windows has no signal for a reader that went away: the write fails, with
// one of these codes.
void deferBrokenPipe() {}

bool isBrokenPipe(int code) { return code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE; }

void endByBrokenPipe() {}

// A console shows bytes in its own code page (850, 1252...), where UTF-8
// text such as "Accès refusé" reads garbled: it is given the characters.
// Redirected, the message stays UTF-8, as on every other system.
void printError(std::string_view utf8) {
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE &&
        GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode) != 0) {
        std::fflush(stderr);
        const std::wstring wide = widen(std::string(utf8));
        DWORD written = 0;
        if (WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written,
                          nullptr) != 0)
            return;
    }
    std::fwrite(utf8.data(), 1, utf8.size(), stderr);
}

// Through a handle, so that devices such as NUL and folders are told apart
// from files exactly as the system sees them.
bool isRegularFile(const std::string &path) {
    const HANDLE handle = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool regular = GetFileType(handle) == FILE_TYPE_DISK &&
                         GetFileInformationByHandle(handle, &info) != 0 &&
                         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    CloseHandle(handle);
    return regular;
}

namespace {
bool identityOf(HANDLE handle, FileIdentity &identity) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info))
        return false;
    identity.device = info.dwVolumeSerialNumber;
    identity.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    identity.size = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    return true;
}
} // namespace

bool fileIdentity(const std::string &path, FileIdentity &identity) {
    const HANDLE handle = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    const bool known = identityOf(handle, identity);
    CloseHandle(handle);
    return known;
}

bool fileIdentity(std::FILE *file, FileIdentity &identity) {
    if (file == nullptr)
        return false;
    const intptr_t handle = _get_osfhandle(_fileno(file));
    return handle != -1 && identityOf(reinterpret_cast<HANDLE>(handle), identity);
}

std::FILE *openFileRead(const std::string &path) { return _wfopen(widen(path).c_str(), L"rb"); }

int openDescriptorRead(const std::string &path) {
    return _wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

bool openFileStream(std::ifstream &stream, const std::string &path) {
    stream.open(widen(path).c_str(), std::ios::binary);
    return stream.is_open();
}

bool seekFile(std::FILE *file, std::int64_t offset, int whence) {
    return _fseeki64(file, offset, whence) == 0;
}

std::int64_t tellFile(std::FILE *file) { return _ftelli64(file); }

// The system's own code, which the C runtime leaves in place after a failed
// call: errno maps many of them onto one (EACCES for a read-only attribute,
// a folder and a sharing conflict alike).
int lastErrorCode() { return static_cast<int>(GetLastError()); }

std::string errorText(int code) {
    if (code == errorNotFileOrDevice)
        return "Not a regular file or a device";
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr)
        return "Windows error " + std::to_string(code);
    std::string text = narrow(buffer, static_cast<int>(length));
    LocalFree(buffer);
    // The system's sentences end in a period and CR LF; strerror's do not.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

StderrMuted::StderrMuted() {
    std::fflush(stderr);
    saved_ = _dup(2);
    const int null = _open("NUL", _O_WRONLY | _O_NOINHERIT);
    if (saved_ >= 0 && null >= 0)
        _dup2(null, 2);
    if (null >= 0)
        _close(null);
}

StderrMuted::~StderrMuted() {
    if (saved_ < 0)
        return;
    std::fflush(stderr);
    _dup2(saved_, 2);
    _close(saved_);
}

// --- The replaced file -------------------------------------------------

namespace {

// The partial file's name for the console handler, which runs on a thread
// of its own while the run goes on. The lock makes creating the partial file
// and arming its clean-up one step for the handler, as blocking the signals
// does on POSIX: a Ctrl-C in between waits for the file to be armed, and
// then removes it.
SRWLOCK partialLock = SRWLOCK_INIT;
wchar_t partialName[32768];
bool partialArmed = false;
// Set just before the rename: from then on the run finishes.
bool interruptionsHeld = false;

BOOL WINAPI removePartialAndStop(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    AcquireSRWLockExclusive(&partialLock);
    const bool held = interruptionsHeld;
    // The file was opened with FILE_SHARE_DELETE: it goes when the
    // process closes it on the way out.
    if (!held && partialArmed)
        DeleteFileW(partialName);
    ReleaseSRWLockExclusive(&partialLock);
    if (held) {
        // The chart is being moved into place, and the process ends within
        // about a second. Ctrl-C is swallowed; a closing console, which
        // ends the process once this returns, waits for it.
        if (event == CTRL_CLOSE_EVENT)
            Sleep(5000);
        return TRUE;
    }
    return FALSE; // the system's own handler then ends the process
}

// Installed before the first partial file is made, so that none is made
// unguarded.
void installInterruptCleanup() {
    static bool installed = false;
    if (!installed)
        installed = SetConsoleCtrlHandler(removePartialAndStop, TRUE) != 0;
}

// Called with partialLock held.
void armInterruptCleanup(const std::wstring &partial) {
    if (partial.size() >= sizeof partialName / sizeof partialName[0])
        return;
    wmemcpy(partialName, partial.c_str(), partial.size() + 1);
    partialArmed = true;
}

void disarmInterruptCleanup() {
    AcquireSRWLockExclusive(&partialLock);
    partialArmed = false;
    ReleaseSRWLockExclusive(&partialLock);
}

// From here on an interruption waits for the run to end: the rename is made.
void holdInterruptions() {
    AcquireSRWLockExclusive(&partialLock);
    interruptionsHeld = true;
    ReleaseSRWLockExclusive(&partialLock);
}

// A file just written is often opened at once by a virus scanner or an
// indexer, without sharing its deletion, which makes the rename fail for a
// moment with a sharing or access error: such a rename is tried again, for
// about a second in all, as other programs that replace files do.
constexpr DWORD renameRetryDelays[] = {50, 100, 150, 200, 250, 250}; // milliseconds

bool moveIntoPlace(const std::wstring &from, const std::wstring &to) {
    for (std::size_t attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
            return true;
        const DWORD error = GetLastError();
        const bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
                          error == ERROR_LOCK_VIOLATION;
        if (!busy || attempt == std::size(renameRetryDelays))
            return false;
        Sleep(renameRetryDelays[attempt]);
    }
}

// A symbolic link or junction is followed to the file it leads to, so that
// the link stays and its file is replaced.
std::wstring followLinks(const std::wstring &name) {
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return name;
    const HANDLE handle = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return name;
    std::wstring resolved(32768, L'\0');
    const DWORD length =
        GetFinalPathNameByHandleW(handle, resolved.data(), static_cast<DWORD>(resolved.size()), 0);
    CloseHandle(handle);
    if (length == 0 || length >= resolved.size())
        return name;
    resolved.resize(length);
    return resolved;
}

// A name no other run picks: the process, the time and a counter.
std::wstring partialSuffix(unsigned attempt) {
    static const wchar_t digits[] =
        L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned long long value = (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                               GetTickCount64() ^
                               (static_cast<unsigned long long>(attempt) * 0x9E3779B97F4A7C15ull);
    std::wstring suffix;
    for (int i = 0; i < 6; ++i) {
        suffix += digits[value % 62];
        value /= 62;
    }
    return suffix;
}

} // namespace

struct ReplacementFile::Handle {
    std::wstring target;
    std::wstring partial; // empty when writing straight into a device
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD attributes = 0; // of the file replaced, to carry over
};

ReplacementFile::ReplacementFile() = default;
ReplacementFile::~ReplacementFile() { discard(); }

bool ReplacementFile::open(const std::string &name) {
    discard();
    error_ = 0;
    auto handle = std::make_unique<Handle>();
    handle->target = followLinks(widen(name));

    const DWORD attributes = GetFileAttributesW(handle->target.c_str());
    const DWORD missing = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_SUCCESS;
    // A name whose attributes cannot be read may still be a device (Wine
    // shows a link to /dev/full so): only a name that is not there is new.
    if (missing != ERROR_FILE_NOT_FOUND && missing != ERROR_PATH_NOT_FOUND) {
        // Opened without emptying it: the same check as writing in place.
        const HANDLE probe = CreateFileW(handle->target.c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe == INVALID_HANDLE_VALUE) {
            error_ = static_cast<int>(GetLastError());
            return false;
        }
        // A pipe would hold the run until something reads it: refused, as a
        // folder is.
        if (GetFileType(probe) == FILE_TYPE_PIPE) {
            CloseHandle(probe);
            error_ = errorNotFileOrDevice;
            return false;
        }
        if (GetFileType(probe) != FILE_TYPE_DISK) {
            handle->file = probe; // a device: written as it is
            handle_ = std::move(handle);
            return true;
        }
        CloseHandle(probe);
        if (attributes != INVALID_FILE_ATTRIBUTES)
            handle->attributes = attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                               FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    }

    installInterruptCleanup();
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::wstring partial = handle->target + L".partial-" + partialSuffix(attempt);
        // Created and armed under the lock: an interruption meanwhile waits.
        AcquireSRWLockExclusive(&partialLock);
        const HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE | DELETE,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL | handle->attributes, nullptr);
        const DWORD created = GetLastError();
        if (file != INVALID_HANDLE_VALUE)
            armInterruptCleanup(partial);
        ReleaseSRWLockExclusive(&partialLock);
        if (file != INVALID_HANDLE_VALUE) {
            handle->partial = partial;
            handle->file = file;
            handle_ = std::move(handle);
            return true;
        }
        if (created != ERROR_FILE_EXISTS) {
            error_ = static_cast<int>(created);
            return false;
        }
    }
    error_ = ERROR_FILE_EXISTS;
    return false;
}

bool ReplacementFile::commit(std::string_view bytes) {
    if (handle_ == nullptr) {
        if (error_ == 0)
            error_ = ERROR_INVALID_HANDLE;
        return false;
    }
    Handle &h = *handle_;
    bool ok = true;
    while (ok && !bytes.empty()) {
        const DWORD chunk =
            static_cast<DWORD>(bytes.size() < (1u << 30) ? bytes.size() : (1u << 30));
        DWORD written = 0;
        ok = WriteFile(h.file, bytes.data(), chunk, &written, nullptr) != 0 && written > 0;
        bytes.remove_prefix(written);
    }
    if (ok && !h.partial.empty())
        ok = FlushFileBuffers(h.file) != 0;
    if (!ok)
        error_ = static_cast<int>(GetLastError());
    CloseHandle(h.file);
    h.file = INVALID_HANDLE_VALUE;
    if (ok && !h.partial.empty()) {
        holdInterruptions();
        if (!moveIntoPlace(h.partial, h.target)) {
            error_ = static_cast<int>(GetLastError());
            ok = false;
        } else {
            disarmInterruptCleanup();
            h.partial.clear();
        }
    }
    discard();
    return ok;
}

void ReplacementFile::discard() {
    if (handle_ == nullptr)
        return;
    if (handle_->file != INVALID_HANDLE_VALUE)
        CloseHandle(handle_->file);
    if (!handle_->partial.empty()) {
        DeleteFileW(handle_->partial.c_str());
        disarmInterruptCleanup();
    }
    handle_.reset();
}

} // namespace stepchart::platform
