// The same song and threshold give the same bytes of my.sm and standard
// output on every run: whatever the locale says about decimal points, and
// whatever else lies in the current folder.
#include "tests/e2e/cli_harness.h"
#include "tests/support/comma_locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path songs[] = {
    cli::testAudio() / "gen/mp3-cbr128-44k-stereo.mp3",
    cli::testAudio() / "modules/libxmp-TEMPO.mtm",
};

struct Chart {
    int status;
    std::string file;
    std::string out;
    bool operator==(const Chart &) const = default;
};

Chart chartIn(const fs::path &folder, const fs::path &song, const std::vector<std::string> &env) {
    const auto result = cli::run(folder, {song.string(), "8000"}, env);
    return {result.status, result.file.value_or("(no my.sm)"), result.out};
}

// What a locale-aware program prints for 1.5 in that environment.
std::string printedOneAndAHalf(const std::vector<std::string> &env) {
    cli::TempFolder folder;
    std::string command = "cd '" + folder.path.string() + "' && env";
    for (const auto &entry : env)
        command += " '" + entry + "'";
    command += " printf '%.1f' 1.5 > out 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return "";
    return cli::readFile(folder.path / "out");
}

TEST(Determinism, SameBytesOnEveryRunInEveryFolder) {
    ASSERT_TRUE(fs::exists(songs[0])) << "no test audio at " << cli::testAudio();
    for (const fs::path &song : songs) {
        SCOPED_TRACE(song.filename().string());
        cli::TempFolder plain;
        const Chart first = chartIn(plain.path, song, {"LC_ALL=C"});
        ASSERT_EQ(first.status, 0) << first.out;
        ASSERT_NE(first.out, "");
        // The header holds numbers with decimals for a locale to spoil.
        ASSERT_NE(first.file.find("#BPMS:0.000="), std::string::npos);

        EXPECT_EQ(chartIn(plain.path, song, {"LC_ALL=C"}), first) << "second run";
        EXPECT_EQ(chartIn(plain.path, song, {"LC_ALL=C.UTF-8"}), first) << "C.UTF-8";

        // A folder full of other charts and songs, and an old my.sm.
        cli::TempFolder busy;
        std::ofstream(busy.path / "my.sm") << "#TITLE:old;\r\n";
        std::ofstream(busy.path / "other.sm") << "#TITLE:other;\r\n#BPMS:0.000=99.000;\r\n";
        std::ofstream(busy.path / "Song.ssc") << "#VERSION:0.83;\r\n";
        fs::create_directory(busy.path / "Songs");
        fs::copy_file(songs[0], busy.path / "song.mp3");
        fs::copy_file(songs[1], busy.path / "Songs" / song.filename());
        EXPECT_EQ(chartIn(busy.path, song, {"LC_ALL=C"}), first) << "busy folder";
    }
}

TEST(Determinism, SameBytesUnderADecimalCommaLocale) {
    ASSERT_TRUE(fs::exists(songs[0])) << "no test audio at " << cli::testAudio();
    const testsupport::CommaLocale comma;
    if (!comma.made())
        GTEST_SKIP() << comma.why();
    const std::vector<std::string> env = {"LOCPATH=" + comma.folder().string(),
                                          std::string("LC_ALL=") + testsupport::CommaLocale::name};
    ASSERT_EQ(printedOneAndAHalf(env), "1,5") << "the locale is not in force";
    for (const fs::path &song : songs) {
        SCOPED_TRACE(song.filename().string());
        cli::TempFolder folder;
        const Chart plain = chartIn(folder.path, song, {"LC_ALL=C"});
        ASSERT_EQ(plain.status, 0) << plain.out;
        EXPECT_EQ(chartIn(folder.path, song, env), plain);
    }
}

} // namespace
