#include "simfile/simfile_text.h"
#include "simfile/text_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

namespace {

using namespace stepchart;

TEST(SimfileText, TempoRoundsToAWholeNumberInTagAndComment) {
    EXPECT_EQ(tempoTag(127.5f), "#BPMS:0.000=128.000;\n");
    EXPECT_EQ(tempoTag(128.5f), "#BPMS:0.000=129.000;\n");
    EXPECT_EQ(commentTempoPiece(128.5f), "////BPM-129 \t");
    EXPECT_EQ(commentBeatTimePiece(std::numeric_limits<double>::infinity()), "////Bits_time-1.#INF00 \n");
}

TEST(SimfileText, PathIsCopiedUnchanged) {
    const std::string path = "dir/a b; c: d\xC3\xA9.mp3";
    EXPECT_EQ(musicTag(path), "#MUSIC:" + path + ";\n");
    EXPECT_EQ(commentPathPiece(path), "////file name - " + path + " \t");
}

TEST(SimfileText, RowLineCarriesFlagsAndLevels) {
    EXPECT_EQ(rowLine({0, 1, 0, 1, 1}, 100, 65535), "01011   ////Volume left=100 right=65535\n");
}

TEST(TextStream, EveryLineFeedBecomesCrLfAndNothingElseChanges) {
    const auto path = std::filesystem::temp_directory_path() / "stepchart-text-stream.txt";
    TextStream stream;
    ASSERT_TRUE(openTextStream(stream, path.c_str()));
    writeText(stream, "a\nb\r\t\n");
    writeText(stream, "\n\nend");
    ASSERT_TRUE(closeTextStream(stream));
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, "a\r\nb\r\t\r\n\r\n\r\nend");
    std::filesystem::remove(path);
}

TEST(TextStream, FailedWritesAreReportedOnClose) {
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    TextStream stream;
    ASSERT_TRUE(openTextStream(stream, "/dev/full"));
    writeText(stream, "this cannot reach the disk\n");
    EXPECT_FALSE(closeTextStream(stream));
    EXPECT_NE(stream.errorNumber, 0);
}

} // namespace
