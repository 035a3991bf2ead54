// libFuzzer entry: the bytes become a song file, which goes through the
// engine as a run would use it (exercise_engine.h). A crash, a sanitizer
// report, a hang or a broken promise of the library calls is a finding.
#include "fuzz/exercise_engine.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The file's name ends in .mp3 for half of the inputs: some decoders fall
// back on the extension when the content says nothing.
std::string songPath(bool mp3) {
    static const std::string base = [] {
        const char *dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/stepchart-fuzz-" +
               std::to_string(getpid());
    }();
    return base + (mp3 ? ".mp3" : ".bin");
}

// Fuzz inputs are small, but a module can play for hours and FLAC or Vorbis
// silence packs minutes into a few bytes: bound what one input costs.
const stepchart::fuzz::ExerciseLimits limits{.seconds = 20.0};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string path = songPath(size > 0 && (data[size - 1] & 1) != 0);
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        std::abort();
    const bool written = std::fwrite(data, 1, size, file) == size;
    if (std::fclose(file) != 0 || !written)
        std::abort();
    const std::string broken = stepchart::fuzz::exerciseEngine(path, limits);
    std::remove(path.c_str());
    if (!broken.empty()) {
        std::fprintf(stderr, "broken promise: %s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
