/*
 * Runs the program from its arguments to its results against the scripted engine, and checks exit
 * status, captured output, the bytes of my.sm and the engine calls made. Each test sets up the
 * script first, calls runIn, then inspects the result and the recorded calls. The script and its
 * counters are global, so the fixture resets them before each test, and a test that changes the
 * script for another run resets them again itself.
 */
#include "tests/app/run_harness.h"
#include "tests/app/scripted_bass.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using harness::runIn;

// Every line feed of the file and of standard output is CR LF.
std::string crlf(const std::string &text) {
    std::string out;
    for (char c : text) {
        // A carriage return is added even if one is already there, so expected text must be passed
        // in with bare line feeds and converted once.
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Packs one level word with left in the low 16 bits and right in the high 16: word(100, 30000) is
// 30000 * 65536 + 100 = 1966080100. Nothing is masked, so a left value above 65535 would spill
// into right.
std::uint32_t word(std::uint32_t left, std::uint32_t right) { return left | (right << 16); }

const std::string headerAfterComment =
    "#TITLE:Fen-Owl SOFT_title;\n"
    "#SUBTITLE:Fen-Owl SOFT_sub;\n"
    "#ARTIST:Fen-Owl SOFT_art;\n"
    "#TITLETRANSLIT:;\n"
    "#SUBTITLETRANSLIT:;\n"
    "#ARTISTTRANSLIT:;\n"
    "#CREDIT:Fen-Owl;\n"
    "#BANNER:banner.png;\n"
    "#BACKGROUND:background.jpg;\n"
    "#LYRICSPATH:;\n"
    "#CDTITLE:CREDIT.png;\n";

// Just the first four rows: the file puts a separator after them and the echo does not, so each
// test appends the fifth row in its own way.
const std::string rowsOfWorkedExample =
    "00000   ////Volume left=100 right=100\n"
    "00000   ////Volume left=100 right=100\n"
    "01001   ////Volume left=30000 right=30000\n"
    "01011   ////Volume left=100 right=30000\n";

class Run : public ::testing::Test {
protected:
    void SetUp() override { scripted::reset(); }

    // At 120 beats a minute, 2.5 seconds hold 120 / 60 * 2.5 = 5 beats of 0.5 seconds, hence five
    // level words, one for each row. This sets the script but not the call counters, so it relies
    // on a reset before it.
    void scriptWorkedExample() {
        auto &s = scripted::script();
        s.seconds = 2.5;
        s.bpm = 120.0f;
        s.levels = {word(100, 100), word(100, 100), word(30000, 30000), word(100, 30000),
                    word(30000, 100)};
    }
};

TEST_F(Run, WorkedExampleByteForByte) {
    scriptWorkedExample();
    const auto result = runIn({"song.mp3", "20000"});
    // The length of 2.5 seconds is printed as 3, since a dropped digit of 5 rounds up. The fifth
    // row follows the "," line because a separator comes after four rows.
    const std::string expected = crlf(
        "////file name - song.mp3 \t////BPM-120 \t////LengthStream-3sec. \t////Bits-5 \t"
        "////Bits_time-0.500000 \n" +
        headerAfterComment +
        "#MUSIC:song.mp3;\n"
        "#OFFSET:0.000;\n"
        "#SAMPLESTART:40.000;\n"
        "#SAMPLELENGTH:12.000;\n"
        "#SELECTABLE:YES;\n"
        "#BPMS:0.000=120.000;\n"
        "#STOPS:;\n"
        "#BGCHANGES:;\n"
        "\n"
        "//---------------pump-single - ----------------\n"
        "#NOTES:\n"
        "     pump-single:\n"
        "     :\n"
        "     Easy:\n"
        "     1:\n"
        "     0.010,0.101,0.014,0.000,0.000:  // measure 1\n" +
        rowsOfWorkedExample + ",\n" + "00011   ////Volume left=30000 right=100\n");
    EXPECT_EQ(result.status, 0);
    ASSERT_TRUE(result.file.has_value());
    const std::string &file = *result.file;
    // Passing both end iterators keeps the comparison within bounds when the lengths differ; the
    // offset helps to find one wrong byte in a long text.
    const auto mismatch = std::mismatch(file.begin(), file.end(), expected.begin(), expected.end());
    EXPECT_EQ(file, expected) << "first difference at byte " << (mismatch.first - file.begin());
    EXPECT_EQ(result.out, crlf(rowsOfWorkedExample + "00011   ////Volume left=30000 right=100\n"));
    EXPECT_EQ(result.err, "");

    // The 7 in the tempo entry is the stream handle, and 2.500000 is the scripted length, so the
    // tempo is taken over the whole song. Moves and level reads are absent because the log does
    // not record them.
    const std::vector<std::string> calls = {"Init", "StreamCreateFile 2097152", "GetLength",
                                            "BPM 7 0.000000 2.500000 0 65539 null", "Free"};
    EXPECT_EQ(scripted::calls(), calls);
    // The rows start at 0 and stop one beat short of the end, so 2.5 itself is not asked for.
    EXPECT_EQ(scripted::movedTo(), (std::vector<double>{0.0, 0.5, 1.0, 1.5, 2.0}));
}

TEST_F(Run, ModuleLoaderTakesWhatTheStreamLoaderRefuses) {
    scriptWorkedExample();
    scripted::script().streamHandle = 0;
    scripted::script().musicHandle = 9;
    const auto result = runIn({"tune.xm", "20000"});
    EXPECT_EQ(result.status, 0);
    // The module loader is tried after the stream loader returns 0, and its handle 9 must then
    // reach the tempo call.
    const std::vector<std::string> calls = {"Init",
                                            "StreamCreateFile 2097152",
                                            "MusicLoad 2228224 0",
                                            "GetLength",
                                            "BPM 9 0.000000 2.500000 0 65539 null",
                                            "Free"};
    EXPECT_EQ(scripted::calls(), calls);
    ASSERT_TRUE(result.file.has_value());
    EXPECT_NE(result.file->find("#MUSIC:tune.xm;\r\n"), std::string::npos);
}

// The text has no line end, so it reads back as the same bytes on every platform.
void layExistingChart(const fs::path &folder) { std::ofstream(folder / "my.sm") << "keep me"; }

// A failed run leaves my.sm as it was, or absent when there was none.
TEST_F(Run, FailedStartReportsTheCodeAndLeavesMySmAlone) {
    // The cast gives both list entries one pointer type; a bare nullptr would keep the list's type
    // from being deduced.
    for (const auto prepare :
         {layExistingChart, static_cast<void (*)(const fs::path &)>(nullptr)}) {
        scripted::reset();
        scripted::script().initSucceeds = false;
        scripted::script().initError = 8;
        const auto result = runIn({"song.mp3", "20000"}, prepare);
        EXPECT_EQ(result.status, -1);
        EXPECT_EQ(result.out, "Can't initialize device\r\n(error code: 8)");
        EXPECT_EQ(result.file, prepare ? std::optional<std::string>("keep me") : std::nullopt);
        EXPECT_EQ(scripted::calls(), std::vector<std::string>{"Init"}); // never released
    }
}

TEST_F(Run, SongThatNoLoaderAcceptsIsReportedAndFails) {
    // Two different codes show that the printed number comes from the engine and is not fixed
    // text.
    for (const int code : {2, 41}) {
        scripted::reset();
        scripted::script().streamHandle = 0;
        scripted::script().musicHandle = 0;
        scripted::script().openError = code;
        const auto result = runIn({"nothing.mp3", "20000"}, layExistingChart);
        EXPECT_EQ(result.status, -1);
        EXPECT_EQ(result.out, "Can't open file\r\n(error code: " + std::to_string(code) + ")");
        EXPECT_EQ(result.file, "keep me");
        // Here the engine did start, so it has to be released even though the run fails.
        EXPECT_EQ(scripted::calls().back(), "Free");
    }
}

TEST_F(Run, FailedMoveIsReportedAndTheRowEchoContinuesItsLine) {
    scriptWorkedExample();
    // Index 1 is the second move. The run carries on and still succeeds, so the row is charted
    // from its level as usual.
    scripted::script().failedMoves = {1};
    const auto result = runIn({"song.mp3", "20000"});
    EXPECT_EQ(result.status, 0);
    // The message has no line end after its closing bracket, so the next row follows it directly.
    EXPECT_EQ(result.out, crlf("00000   ////Volume left=100 right=100\n"
                               "BASS_ChannelSetPosition\n(error code: 5)"
                               "00000   ////Volume left=100 right=100\n"
                               "01001   ////Volume left=30000 right=30000\n"
                               "01011   ////Volume left=100 right=30000\n"
                               "00011   ////Volume left=30000 right=100\n"));
    ASSERT_TRUE(result.file.has_value());
    EXPECT_EQ(result.file->find("BASS_"), std::string::npos); // only on standard output
}

// Audio that cannot be read where a row falls, or for the tempo, must not
// chart as silence.
TEST_F(Run, AudioThatCannotBeDecodedFailsTheRun) {
    scriptWorkedExample();
    // Index 2 is the third level read, so two rows have already been echoed when the run stops.
    scripted::script().failedLevels = {2};
    auto result = runIn({"song.mp3", "20000"}, layExistingChart);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.out, crlf("00000   ////Volume left=100 right=100\n"
                               "00000   ////Volume left=100 right=100\n"
                               "BASS_ChannelGetLevel\n(error code: 7)"));
    EXPECT_EQ(result.file, "keep me");
    EXPECT_EQ(scripted::calls().back(), "Free");

    scripted::reset();
    scriptWorkedExample();
    scripted::script().bpmError = 7;
    result = runIn({"song.mp3", "20000"}, layExistingChart);
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.out, "BASS_FX_BPM_DecodeGet\r\n(error code: 7)");
    EXPECT_EQ(result.file, "keep me");
    // The tempo failure must end the run before a position is asked for.
    EXPECT_TRUE(scripted::movedTo().empty());
}

TEST_F(Run, TooFewArgumentsPrintUsageAndLeaveMySmAlone) {
    for (const auto &args : {std::vector<std::string>{}, std::vector<std::string>{"song.mp3"}}) {
        scripted::reset();
        const auto kept = runIn(args, layExistingChart);
        EXPECT_EQ(kept.status, 2);
        EXPECT_EQ(kept.out, "");
        // Usage goes to standard error with a bare line feed, unlike the CR LF of standard output.
        EXPECT_EQ(kept.err, "usage: stepchart SONG THRESHOLD\n");
        EXPECT_EQ(kept.file, "keep me");
        // The argument count has to be checked before the engine is touched.
        EXPECT_TRUE(scripted::calls().empty());

        const auto none = runIn(args);
        EXPECT_EQ(none.status, 2);
        EXPECT_FALSE(none.file.has_value());
    }
}

TEST_F(Run, ArgumentsAfterTheThresholdAreIgnored) {
    scriptWorkedExample();
    const auto two = runIn({"song.mp3", "20000"});
    // Without this reset the level counter would stand at 5, past the five scripted words, and the
    // second run would read 0 for each row.
    scripted::reset();
    scriptWorkedExample();
    const auto four = runIn({"song.mp3", "20000", "extra", "--more"});
    EXPECT_EQ(four.status, two.status);
    EXPECT_EQ(four.out, two.out);
    EXPECT_EQ(four.file, two.file);
}

// The comment line and row count for lengths and tempos at the edges.
TEST_F(Run, BeatGridEdges) {
    struct Case {
        double seconds;
        float bpm;
        const char *comment;
        std::size_t rows;
    };
    // Ten seconds at tempo 0 give 0 beats and 10 / 0, an infinity; zero seconds give 0 / 0, the
    // "-1.#IND00" case. One second at -18 is -0.3 beats, printed as "-0", and 1 / -0.3 =
    // -3.333333. In the double hyphens the first belongs to the label and the second is the sign.
    // The first case prints 7 beats but has 6 rows, so the row count cannot be read off the
    // printed beats.
    const Case cases[] = {
        {2.8, 150.0f, "////BPM-150 \t////LengthStream-3sec. \t////Bits-7 \t////Bits_time-0.400000 ",
         6},
        {2.5, 120.0f, "////BPM-120 \t////LengthStream-3sec. \t////Bits-5 \t////Bits_time-0.500000 ",
         5},
        {10.0, 0.0f, "////BPM-0 \t////LengthStream-10sec. \t////Bits-0 \t////Bits_time-1.#INF00 ",
         0},
        {0.0, 120.0f,
         "////BPM-120 \t////LengthStream-0sec. \t////Bits-0 \t////Bits_time--1.#IND00 ", 0},
        {1.0, -18.0f,
         "////BPM--18 \t////LengthStream-1sec. \t////Bits--0 \t////Bits_time--3.333333 ", 0},
        {10.0, -120.0f,
         "////BPM--120 \t////LengthStream-10sec. \t////Bits--20 \t////Bits_time--0.500000 ", 0},
    };
    for (const Case &c : cases) {
        scripted::reset();
        scripted::script().seconds = c.seconds;
        scripted::script().bpm = c.bpm;
        const auto result = runIn({"s.ogg", "0"});
        ASSERT_TRUE(result.file.has_value());
        const std::string firstLine = result.file->substr(0, result.file->find("\r\n"));
        EXPECT_EQ(firstLine, std::string("////file name - s.ogg \t") + c.comment)
            << c.seconds << " s at " << c.bpm;
        // Each row asks for one position, so the number of moves stands for the number of rows.
        EXPECT_EQ(scripted::movedTo().size(), c.rows) << c.seconds << " s at " << c.bpm;
        EXPECT_EQ(result.status, 0);
    }
}

TEST_F(Run, MySmThatCannotBeWrittenIsAFailure) {
    struct Case {
        const char *name;
        void (*prepare)(const fs::path &);
        bool reachesAudio;
    };
    // A folder in the way must be noticed before the first engine call. The full disk accepts the
    // open and fails on writing, so the engine has been used by then.
    const Case cases[] = {
        {"my.sm is a folder", [](const fs::path &f) { fs::create_directory(f / "my.sm"); }, false},
        {"my.sm leads to a full disk",
         [](const fs::path &f) { fs::create_symlink("/dev/full", f / "my.sm"); }, true},
    };
    // The full disk needs /dev/full; without it that case is reported as
    // skipped once the others have run.
    const char *notRun = nullptr;
    for (const Case &c : cases) {
        if (!fs::exists("/dev/full") && c.reachesAudio) {
            notRun = c.name;
            continue;
        }
        scripted::reset();
        scriptWorkedExample();
        const auto result = runIn({"song.mp3", "20000"}, c.prepare);
        EXPECT_EQ(result.status, -1) << c.name;
        // Searching backwards from position 0 can match just at the start, which makes this a
        // prefix test; the reason that follows is left unchecked.
        EXPECT_EQ(result.err.rfind("stepchart: my.sm: ", 0), 0u) << c.name << ": " << result.err;
        EXPECT_EQ(!scripted::calls().empty(), c.reachesAudio) << c.name;
    }
    if (notRun)
        GTEST_SKIP() << "no /dev/full here: \"" << notRun << "\" not run";
}

} // namespace
