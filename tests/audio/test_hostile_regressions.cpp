// Inputs that once broke the engine, or that try to make it work without
// end: each goes through the whole sequence a run uses (fuzz/
// exercise_engine.h) and must keep every promise of the library calls.
// Committed inputs are tiny and ours (cut from our own generated files);
// the rest are written here.
#include "audio/bass.h"
#include "fuzz/exercise_engine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// libsndfile 1.2.0 leaves the vorbis_info of an Ogg header it refuses; the
// leak is the library's, once per refused file, and not ours to report.
extern "C" const char *__lsan_default_suppressions() { return "leak:vorbis_info_init\n"; }

namespace {

namespace fs = std::filesystem;
using stepchart::fuzz::exerciseEngine;

struct TempFile {
    explicit TempFile(const std::string &name)
        : path(fs::temp_directory_path() / (std::to_string(getpid()) + "-" + name)) {}
    ~TempFile() { fs::remove(path); }
    fs::path path;
};

void writeBytes(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string le(std::uint32_t value, int bytes) {
    std::string text;
    for (int i = 0; i < bytes; ++i)
        text += static_cast<char>((value >> (8 * i)) & 0xFF);
    return text;
}

// The song's length in seconds as a run measures it, or -1 when neither
// loader takes the file (the code of the refusal in `refusal`).
double openedSeconds(const fs::path &path, int &refusal) {
    refusal = 0;
    EXPECT_TRUE(BASS_Init(-1, 44100, 0, nullptr, nullptr));
    std::uint32_t handle = BASS_StreamCreateFile(0, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    if (handle == 0)
        handle = BASS_MusicLoad(0, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_MUSIC_PRESCAN, 0);
    double seconds = -1.0;
    if (handle == 0)
        refusal = BASS_ErrorGetCode();
    else
        seconds = BASS_ChannelBytes2Seconds(handle, BASS_ChannelGetLength(handle, BASS_POS_BYTE));
    BASS_Free();
    return seconds;
}

TEST(HostileRegressions, CommittedInputsKeepTheContract) {
    struct Input {
        const char *file;
        int refusal; // 0: the engine opens it
    };
    const Input inputs[] = {
        // Found by the fuzzer: an Ogg Vorbis identification header cut after
        // 58 bytes. Refused as unsupported; libsndfile leaks on the way.
        {"vorbis-header-cut.ogg", BASS_ERROR_FILEFORM},
    };
    for (const Input &input : inputs) {
        SCOPED_TRACE(input.file);
        const fs::path path = fs::path(STEPCHART_TEST_DATA_DIR) / "hostile" / input.file;
        ASSERT_TRUE(fs::exists(path));
        int refusal = 0;
        openedSeconds(path, refusal);
        EXPECT_EQ(refusal, input.refusal);
        EXPECT_EQ(exerciseEngine(path.string()), "");
    }
}

// A ProTracker module whose only pattern jumps back to its start half-way:
// it would play forever, but libopenmpt's loop detection (repeat count 0)
// ends it after one pass, 32 rows of 6 ticks at 125 BPM: 3.84 s (without
// the jump the pattern would play its 64 rows, 7.68 s).
TEST(HostileRegressions, ModuleThatLoopsForeverHasOnePassOfLength) {
    std::string mod = std::string("loops forever").append(7, '\0');
    for (int sample = 0; sample < 31; ++sample)
        mod += std::string(22, '\0') + std::string("\0\0\0\x40\0\0\0\x01", 8);
    mod += std::string("\x01\x7f", 2) + std::string(128, '\0') + "M.K.";
    std::string pattern(1024, '\0');
    pattern[31 * 16 + 2] = 0x0B; // row 31, first channel: jump to order 0
    mod += pattern;
    TempFile file("loop.mod");
    writeBytes(file.path, mod);

    int refusal = 0;
    EXPECT_NEAR(openedSeconds(file.path, refusal), 3.84, 0.1);
    EXPECT_EQ(refusal, 0);
    EXPECT_EQ(exerciseEngine(file.path.string()), "");
}

// A WAV header that claims 4 GB of samples over one second of data: the
// length is what decodes, not what the header says.
TEST(HostileRegressions, WavClaimingHoursHasTheLengthOfItsData) {
    const std::uint32_t claimed = 0xFFFFFFF0u;
    std::string wav = "RIFF" + le(claimed, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) +
                      le(44100, 4) + le(44100 * 4, 4) + le(4, 2) + le(16, 2) + "data" +
                      le(claimed - 36, 4);
    for (int frame = 0; frame < 44100; ++frame)
        wav += le(static_cast<std::uint32_t>(frame % 200) * 100, 4);
    TempFile file("claims-hours.wav");
    writeBytes(file.path, wav);

    int refusal = 0;
    EXPECT_DOUBLE_EQ(openedSeconds(file.path, refusal), 1.0);
    EXPECT_EQ(exerciseEngine(file.path.string()), "");
}

} // namespace
