#include "audio/engine/ffmpeg_library.h"

#include "audio/bass.h"
#include "audio/engine/decoder.h"

#include <string>

#if STEPCHART_FFMPEG_ON_DEMAND
#include <dlfcn.h>
#endif

namespace stepchart::engine {
namespace {

#if STEPCHART_FFMPEG_ON_DEMAND

#define STEPCHART_TEXT(x) #x
#define STEPCHART_NUMBER(x) STEPCHART_TEXT(x)

// By the sonames of the headers built against, so that the functions'
// types are the ones the table declares.
struct Sonames {
    const char *avutil = "libavutil.so." STEPCHART_NUMBER(LIBAVUTIL_VERSION_MAJOR);
    const char *avcodec = "libavcodec.so." STEPCHART_NUMBER(LIBAVCODEC_VERSION_MAJOR);
    const char *avformat = "libavformat.so." STEPCHART_NUMBER(LIBAVFORMAT_VERSION_MAJOR);
    const char *swresample = "libswresample.so." STEPCHART_NUMBER(LIBSWRESAMPLE_VERSION_MAJOR);
};

struct Handles {
    void *avutil = nullptr;
    void *avcodec = nullptr;
    void *avformat = nullptr;
    void *swresample = nullptr;
};

[[noreturn]] void cannotLoad() {
    const char *why = dlerror();
    throw OpenError(BASS_ERROR_FILEFORM, std::string("FFmpeg's libraries cannot be loaded (") +
                                             (why ? why : "unknown error") + ")");
}

FfmpegLibrary load() {
    // Never closed: FFmpeg keeps global state (its codec and demuxer
    // tables) that outlives any one file.
    const Sonames sonames;
    Handles handles;
    if (!(handles.avutil = dlopen(sonames.avutil, RTLD_NOW | RTLD_LOCAL)) ||
        !(handles.avcodec = dlopen(sonames.avcodec, RTLD_NOW | RTLD_LOCAL)) ||
        !(handles.avformat = dlopen(sonames.avformat, RTLD_NOW | RTLD_LOCAL)) ||
        !(handles.swresample = dlopen(sonames.swresample, RTLD_NOW | RTLD_LOCAL)))
        cannotLoad();
    FfmpegLibrary library;
#define STEPCHART_FFMPEG_SYMBOL(from, name)                                                        \
    library.name = reinterpret_cast<decltype(&::name)>(dlsym(handles.from, #name));                \
    if (!library.name)                                                                             \
        cannotLoad();
    STEPCHART_FFMPEG_FUNCTIONS(STEPCHART_FFMPEG_SYMBOL)
#undef STEPCHART_FFMPEG_SYMBOL
    return library;
}

#else

FfmpegLibrary load() {
    FfmpegLibrary library;
#define STEPCHART_FFMPEG_LINKED(from, name) library.name = &::name;
    STEPCHART_FFMPEG_FUNCTIONS(STEPCHART_FFMPEG_LINKED)
#undef STEPCHART_FFMPEG_LINKED
    return library;
}

#endif

} // namespace

const FfmpegLibrary &ffmpegLibrary() {
    // A load that throws is tried again by the next file.
    static const FfmpegLibrary library = load();
    return library;
}

} // namespace stepchart::engine
