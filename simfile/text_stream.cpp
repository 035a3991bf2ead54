/*
 * Writes text to a stdio file with CR LF line ends and keeps the outcome in the TextStream itself.
 * Writing returns nothing: a short write sets the failed flag, which flushTextStream and
 * closeTextStream later turn into their result.
 */
#include "simfile/text_stream.h"

#include "platform/platform.h"

namespace stepchart {
namespace {

// The system code is read before anything else can replace it, and only for the first failure;
// later ones leave errorNumber alone.
void noteFailure(TextStream &stream) {
    if (!stream.failed)
        stream.errorNumber = platform::lastErrorCode();
    stream.failed = true;
}

void writeBytes(TextStream &stream, const char *data, std::size_t size) {
    // Text sent to a stream without a file is dropped and not counted as a failure.
    if (size == 0 || stream.file == nullptr)
        return;
    if (std::fwrite(data, 1, size, stream.file) != size)
        noteFailure(stream);
}

} // namespace

bool openTextStream(TextStream &stream, const char *path) {
    // Clears an earlier failure too; a file still held here must be closed first, since its
    // pointer is overwritten.
    stream = TextStream{};
    // Binary mode: the line ends are translated here, not by the platform.
    stream.file = platform::openFileWrite(path);
    if (stream.file == nullptr) {
        noteFailure(stream);
        return false;
    }
    return true;
}

TextStream textStreamOn(std::FILE *file) {
    TextStream stream;
    stream.file = file;
    return stream;
}

void writeText(TextStream &stream, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            // Sends the run before the line end in one write: "ab\ncd" goes out as "ab", CR LF,
            // "cd".
            writeBytes(stream, text.data() + start, i - start);
            writeBytes(stream, "\r\n", 2);
            start = i + 1;
        }
    }
    writeBytes(stream, text.data() + start, text.size() - start);
}

bool flushTextStream(TextStream &stream) {
    if (stream.file != nullptr && std::fflush(stream.file) != 0)
        noteFailure(stream);
    if (stream.file != nullptr && std::ferror(stream.file))
        noteFailure(stream);
    return !stream.failed;
}

bool closeTextStream(TextStream &stream) {
    if (stream.file == nullptr)
        return !stream.failed;
    flushTextStream(stream);
    if (std::fclose(stream.file) != 0)
        noteFailure(stream);
    // Makes a second close harmless: it returns the same result without touching the file.
    stream.file = nullptr;
    return !stream.failed;
}

TextStream &standardOutput() {
    static TextStream out = textStreamOn(stdout);
    return out;
}

} // namespace stepchart
