#include "simfile/simfile_text.h"

#include "simfile/number_format.h"

namespace stepchart {
namespace {

std::string wholeNumber(double value) { return formatFixed(value, 0); }

} // namespace

std::string commentPathPiece(std::string_view songPath) {
    return "////file name - " + std::string(songPath) + " \t";
}

std::string commentTempoPiece(float songBpm) {
    return "////BPM-" + wholeNumber(static_cast<double>(songBpm)) + " \t";
}

std::string commentLengthPiece(double songSeconds) {
    return "////LengthStream-" + wholeNumber(songSeconds) + "sec. \t";
}

std::string commentBeatsPiece(double beatCount) {
    return "////Bits-" + wholeNumber(beatCount) + " \t";
}

std::string commentBeatTimePiece(double beatSeconds) {
    return "////Bits_time-" + formatFixed(beatSeconds, 6) + " \n";
}

std::string songTags() {
    return "#TITLE:Fen-Owl SOFT_title;\n"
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
}

std::string musicTag(std::string_view songPath) {
    return "#MUSIC:" + std::string(songPath) + ";\n";
}

std::string timingTags() {
    return "#OFFSET:0.000;\n"
           "#SAMPLESTART:40.000;\n"
           "#SAMPLELENGTH:12.000;\n"
           "#SELECTABLE:YES;\n";
}

std::string tempoTag(float songBpm) {
    return "#BPMS:0.000=" + wholeNumber(static_cast<double>(songBpm)) + ".000;\n";
}

std::string chartHeader(std::int32_t chartMeter) {
    return "#STOPS:;\n"
           "#BGCHANGES:;\n"
           "\n"
           "//---------------pump-single - ----------------\n"
           "#NOTES:\n"
           "     pump-single:\n"
           "     :\n"
           "     Easy:\n"
           "     " + std::to_string(chartMeter) + ":\n"
           "     0.010,0.101,0.014,0.000,0.000:  // measure 1\n";
}

std::string rowLine(const NoteRow &row, std::int32_t left, std::int32_t right) {
    std::string text;
    for (std::int32_t flag : row)
        text += std::to_string(flag);
    text += "   ////Volume left=" + std::to_string(left) + " right=" + std::to_string(right) + "\n";
    return text;
}

std::string measureSeparator() { return ",\n"; }

} // namespace stepchart
