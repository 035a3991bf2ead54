// Windows: the command line arrives and names are opened as UTF-16, while
// everything above sees UTF-8. Names are handed to the system as they are, so
// a path with the \\?\ prefix may be longer than MAX_PATH.
#include "platform/platform.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

namespace stepchart::platform {
namespace {

std::wstring widen(const std::string &utf8)
{
    if (utf8.empty())
        return {};
    const int size = static_cast<int>(utf8.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), length);
    return wide;
}

std::string narrow(const wchar_t *wide, int length)
{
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
std::vector<std::string> commandLine(int argc, char *argv[])
{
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

void setBinaryOutput() { _setmode(_fileno(stdout), _O_BINARY); }

// Through a handle, so that devices such as NUL and folders are told apart
// from files exactly as the system sees them.
bool isRegularFile(const std::string &path)
{
    const HANDLE handle = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool regular = GetFileType(handle) == FILE_TYPE_DISK &&
                         GetFileInformationByHandle(handle, &info) != 0 &&
                         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    CloseHandle(handle);
    return regular;
}

std::FILE *openFileRead(const std::string &path) { return _wfopen(widen(path).c_str(), L"rb"); }

std::FILE *openFileWrite(const std::string &path) { return _wfopen(widen(path).c_str(), L"wb"); }

int openDescriptorRead(const std::string &path)
{
    return _wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

bool openFileStream(std::ifstream &stream, const std::string &path)
{
    stream.open(widen(path).c_str(), std::ios::binary);
    return stream.is_open();
}

bool seekFile(std::FILE *file, std::int64_t offset, int whence) { return _fseeki64(file, offset, whence) == 0; }

std::int64_t tellFile(std::FILE *file) { return _ftelli64(file); }

// The system's own code, which the C runtime leaves in place after a failed
// call: errno maps many of them onto one (EACCES for a read-only attribute,
// a folder and a sharing conflict alike).
int lastErrorCode() { return static_cast<int>(GetLastError()); }

std::string errorText(int code)
{
    wchar_t *buffer = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(code), 0,
                                        reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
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

StderrMuted::StderrMuted()
{
    std::fflush(stderr);
    saved_ = _dup(2);
    const int null = _open("NUL", _O_WRONLY | _O_NOINHERIT);
    if (saved_ >= 0 && null >= 0)
        _dup2(null, 2);
    if (null >= 0)
        _close(null);
}

StderrMuted::~StderrMuted()
{
    if (saved_ < 0)
        return;
    std::fflush(stderr);
    _dup2(saved_, 2);
    _close(saved_);
}

} // namespace stepchart::platform
