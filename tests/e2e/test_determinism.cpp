// The same song and threshold give the same bytes of my.sm and standard
// output on every run: whatever the locale says about decimal points, and
// whatever else lies in the current folder.
#include "tests/e2e/cli_harness.h"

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

// A German locale (decimal comma), compiled into a folder of our own so that
// no root access is needed; its environment, or empty when it cannot be made.
class CommaLocale {
public:
    CommaLocale() {
        const fs::path target = folder_.path / "de_DE.UTF-8";
        const std::string command = "localedef -i de_DE -f UTF-8 '" + target.string() +
                                    "' >/dev/null 2>&1";
        if (std::system(command.c_str()) == -1 || !fs::exists(target / "LC_NUMERIC"))
            return;
        env_ = {"LOCPATH=" + folder_.path.string(), "LC_ALL=de_DE.UTF-8"};
    }
    const std::vector<std::string> &env() const { return env_; }

private:
    cli::TempFolder folder_;
    std::vector<std::string> env_;
};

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

TEST(Determinism, SameBytesOnEveryRunInEveryLocaleAndFolder) {
    ASSERT_TRUE(fs::exists(songs[0])) << "no test audio at " << cli::testAudio();
    const CommaLocale comma;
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

        if (comma.env().empty()) {
            std::printf("no decimal-comma locale could be made (localedef, de_DE source)\n");
        } else {
            ASSERT_EQ(printedOneAndAHalf(comma.env()), "1,5") << "the locale is not in force";
            EXPECT_EQ(chartIn(plain.path, song, comma.env()), first) << "de_DE.UTF-8";
        }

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

} // namespace
