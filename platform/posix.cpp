// POSIX systems: names are bytes, passed through unchanged.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace stepchart::platform {

std::vector<std::string> commandLine(int argc, char *argv[])
{
    return std::vector<std::string>(argv, argv + argc);
}

void setBinaryOutput() {}

bool isRegularFile(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::FILE *openFileRead(const std::string &path) { return std::fopen(path.c_str(), "rb"); }

std::FILE *openFileWrite(const std::string &path) { return std::fopen(path.c_str(), "wb"); }

int openDescriptorRead(const std::string &path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

bool openFileStream(std::ifstream &stream, const std::string &path)
{
    stream.open(path, std::ios::binary);
    return stream.is_open();
}

// off_t is 64 bits on 64-bit systems, and on 32-bit ones built with
// _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

bool seekFile(std::FILE *file, std::int64_t offset, int whence)
{
    return ::fseeko(file, static_cast<off_t>(offset), whence) == 0;
}

std::int64_t tellFile(std::FILE *file) { return ::ftello(file); }

int lastErrorCode() { return errno; }

std::string errorText(int code) { return std::strerror(code); }

// The program is single-threaded: nothing of its own is lost while muted.
StderrMuted::StderrMuted()
{
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0)
        ::dup2(null, 2);
    if (null >= 0)
        ::close(null);
}

StderrMuted::~StderrMuted()
{
    if (saved_ < 0)
        return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
}

} // namespace stepchart::platform
