/*
 * Builds the simfile as one string. chartText is the entry point: it appends the comment line, the
 * tags, the chart header and then the rows, leaving each piece's exact spelling to its own
 * function. No state is kept between calls, so a single piece can also be produced alone.
 * Fractional values are rounded by formatFixed, while integers go through std::to_string. Line
 * ends stay "\n" until withCrLf expands them as a separate last pass.
 */
#include "simfile/simfile_text.h"

#include "simfile/number_format.h"

namespace stepchart {
namespace {

// Halves round away from zero, so 2.5 gives "3" and 119.5 gives "120".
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

// The other comment pieces end in a tab and this one in "\n", so it has to come last for the five
// to share one line.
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

// The tempo as measured, to the thousandth: StepMania lays the rows from this
// tag, so it must match the spacing the rows were measured at.
std::string tempoTag(float songBpm) {
    // Widening the float is exact, so the rounding sees the value really stored: 120.1f is held as
    // about 120.0999985 and still prints "120.100".
    return "#BPMS:0.000=" + formatFixed(static_cast<double>(songBpm), 3) + ";\n";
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
           "     " +
           std::to_string(chartMeter) +
           ":\n"
           "     0.010,0.101,0.014,0.000,0.000:  // measure 1\n";
}

// Flags {1,0,0,0,1} with levels 12 and 7 give "10001   ////Volume left=12 right=7". Flags are
// written unchecked, so each must be a single digit or the row grows wider than five characters.
std::string rowLine(const NoteRow &row, std::int32_t left, std::int32_t right) {
    std::string text;
    for (std::int32_t flag : row)
        text += std::to_string(flag);
    text += "   ////Volume left=" + std::to_string(left) + " right=" + std::to_string(right) + "\n";
    return text;
}

std::string measureSeparator() { return ",\n"; }

std::string chartText(const ChartFacts &facts, std::span<const StepRow> rows) {
    std::string text = commentPathPiece(facts.songPath);
    text += commentTempoPiece(facts.songBpm);
    text += commentLengthPiece(facts.songSeconds);
    text += commentBeatsPiece(facts.beatCount);
    text += commentBeatTimePiece(facts.beatSeconds);
    text += songTags();
    text += musicTag(facts.songPath);
    text += timingTags();
    text += tempoTag(facts.songBpm);
    text += chartHeader(facts.chartMeter);
    std::size_t rowInMeasure = 0;
    for (const StepRow &row : rows) {
        text += rowLine(row.panels, row.left, row.right);
        // The count restarts after each separator: six rows get one, after the fourth, and eight
        // rows get two, the second ending the text.
        if (++rowInMeasure == 4) {
            text += measureSeparator();
            rowInMeasure = 0;
        }
    }
    return text;
}

std::string withCrLf(std::string_view text) {
    std::string out;
    // The extra thirty-second is only a guess at the number of line ends; text with more of them
    // just makes the string grow.
    out.reserve(text.size() + text.size() / 32);
    for (const char c : text) {
        // An existing "\r" is not looked for, so "\r\n" would become "\r\r\n". Convert a text once
        // only, and do not pass the result to writeText, which does the same expansion.
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace stepchart
