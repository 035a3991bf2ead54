// libsndfile: WAV in all its codings, AIFF/AIFC, FLAC, Ogg Vorbis, Opus and
// the other containers it knows. Its seeks are sample-exact on all of them
// (Opus and Vorbis with their own pre-roll), so this decoder only adds the
// fact chunk of block-coded WAV and the choice of seek against decoding on.
#include "audio/engine/decoder.h"

#include "audio/bass.h"
#include "platform/platform.h"

#include <sndfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace stepchart::engine {
namespace {

uint32_t littleEndian32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t littleEndian16(const unsigned char *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// What a RIFF WAVE file of a block coding says of its length: the fact
// chunk's sample frames and the frames a block holds (-1 where it does not
// say). ADPCM and GSM pad their last block, so only the fact chunk tells
// where the audio really ends, and only to within a block.
struct WavBlocks {
    int64_t factFrames = -1;
    int64_t blockFrames = -1;
};

// The frames in a block from the fmt chunk: wSamplesPerBlock where the
// chunk carries it, else what the block size gives for the coding.
int64_t framesPerCodedBlock(const unsigned char *fmt, uint32_t size, int subformat) {
    const int channels = littleEndian16(fmt + 2);
    const int blockAlign = littleEndian16(fmt + 12);
    if (size >= 20 && littleEndian16(fmt + 18) > 0)
        return littleEndian16(fmt + 18);
    if (channels < 1)
        return -1;
    switch (subformat) {
    case SF_FORMAT_IMA_ADPCM: // a 4-byte header per channel, then 2 frames a byte
        return blockAlign > 4 * channels ? (blockAlign - 4 * channels) * 2 / channels + 1 : -1;
    case SF_FORMAT_MS_ADPCM: // a 7-byte header per channel holding 2 frames
        return blockAlign > 7 * channels ? (blockAlign - 7 * channels) * 2 / channels + 2 : -1;
    case SF_FORMAT_GSM610:
        return 320;
    default:
        return -1;
    }
}

WavBlocks wavBlocks(const std::string &path, int subformat) {
    WavBlocks blocks;
    std::FILE *f = platform::openFileRead(path);
    if (!f)
        return blocks;
    unsigned char header[12];
    if (std::fread(header, 1, 12, f) == 12 && std::memcmp(header, "RIFF", 4) == 0 &&
        std::memcmp(header + 8, "WAVE", 4) == 0) {
        // A bounded walk: a hostile file cannot keep us here.
        for (int chunk = 0; chunk < 256 && (blocks.factFrames < 0 || blocks.blockFrames < 0);
             ++chunk) {
            unsigned char head[8];
            if (std::fread(head, 1, 8, f) != 8)
                break;
            const uint32_t size = littleEndian32(head + 4);
            int64_t skip = int64_t{size} + (size & 1);
            if (std::memcmp(head, "fact", 4) == 0 && size >= 4) {
                unsigned char value[4];
                if (std::fread(value, 1, 4, f) != 4)
                    break;
                blocks.factFrames = littleEndian32(value);
                skip -= 4;
            } else if (std::memcmp(head, "fmt ", 4) == 0 && size >= 16) {
                unsigned char fmt[20] = {};
                const uint32_t take = std::min<uint32_t>(size, sizeof fmt);
                if (std::fread(fmt, 1, take, f) != take)
                    break;
                blocks.blockFrames = framesPerCodedBlock(fmt, size, subformat);
                skip -= take;
            }
            if (!platform::seekFile(f, skip, SEEK_CUR))
                break;
        }
    }
    std::fclose(f);
    return blocks;
}

bool blockCoded(int subformat) {
    switch (subformat) {
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
    case SF_FORMAT_GSM610:
        return true;
    default:
        return false;
    }
}

// Codings libsndfile decodes to 16 bits or fewer: reading shorts is exact
// and skips a float round trip.
bool nativelyShort(int subformat) {
    switch (subformat) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
    case SF_FORMAT_IMA_ADPCM:
    case SF_FORMAT_MS_ADPCM:
    case SF_FORMAT_GSM610:
    case SF_FORMAT_VOX_ADPCM:
    case SF_FORMAT_G721_32:
    case SF_FORMAT_G723_24:
    case SF_FORMAT_G723_40:
    case SF_FORMAT_DWVW_12:
    case SF_FORMAT_DWVW_16:
    case SF_FORMAT_DPCM_8:
    case SF_FORMAT_DPCM_16:
        return true;
    default:
        return false;
    }
}

// libsndfile tries files named .mp3 with a libmpg123 handle of its own that
// it does not make quiet, and that one prints notes about whatever it finds.
// The program's standard error must carry only its own messages, so the
// error stream points at the null device while libsndfile opens a file.
// Opens `path` with libsndfile, its error stream muted. libsndfile refuses
// names of about 1 KB and more, which deep folders reach: a name it refuses
// is tried once more through a descriptor of our own (libsndfile closes it
// when it refuses that too).
SNDFILE *openQuietly(const std::string &path, SF_INFO &info) {
    platform::StderrMuted quiet;
    info = SF_INFO{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (file)
        return file;
    const int descriptor = platform::openDescriptorRead(path);
    if (descriptor < 0)
        return nullptr;
    info = SF_INFO{};
    return sf_open_fd(descriptor, SFM_READ, &info, SF_TRUE);
}

class SndfileDecoder final : public Decoder {
public:
    SndfileDecoder(SNDFILE *file, const SF_INFO &info, const std::string &path) : file_(file) {
        channels_ = info.channels;
        rate_ = info.samplerate;
        const int major = info.format & SF_FORMAT_TYPEMASK;
        const int sub = info.format & SF_FORMAT_SUBMASK;
        readShorts_ = nativelyShort(sub);
        stated_.frames = info.frames;
        if ((major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX) && blockCoded(sub)) {
            const WavBlocks blocks = wavBlocks(path, sub);
            if (blocks.factFrames >= 0) {
                stated_.frames = blocks.factFrames;
                stated_.padding = std::max<int64_t>(0, blocks.blockFrames - 1);
            }
        }
        // Decoding on beats a seek only where a seek decodes a run of audio
        // before the target anyway: an Opus seek starts from the top of an
        // Ogg page, which opusenc fills with up to a second of audio; Vorbis
        // pages are shorter; FLAC and ADPCM decode one block.
        restartBeforeSeek_ = sub == SF_FORMAT_VORBIS;
        if (sub == SF_FORMAT_OPUS)
            reach_ = rate_;
        else if (sub == SF_FORMAT_VORBIS)
            reach_ = rate_ / 4;
        else if (major == SF_FORMAT_FLAC)
            reach_ = 4096;
        else if (blockCoded(sub))
            reach_ = 2048;
        else
            reach_ = 0;
        blockFrames_ = framesPerBlock(channels_);
    }

    ~SndfileDecoder() override { sf_close(file_); }

    StatedLength statedLength() const override { return stated_; }

protected:
    int64_t readFrames(int16_t *out, int64_t frames) override {
        if (readShorts_)
            return std::max<sf_count_t>(0, sf_readf_short(file_, out, frames));
        int64_t done = 0;
        while (done < frames) {
            const int64_t want = std::min<int64_t>(blockFrames_, frames - done);
            const sf_count_t got =
                sf_readf_float(file_, floats_.take(static_cast<size_t>(want * channels_)), want);
            if (got <= 0)
                break;
            floats_.toShort(out + done * channels_, static_cast<size_t>(got * channels_));
            done += got;
            if (got < want)
                break;
        }
        return done;
    }

    bool seekFrames(int64_t frame) override {
        // libsndfile's Vorbis seek is exact from the start of the stream but
        // not always from the middle, where it skips forward inside its own
        // state (measured: up to 0.2 off after a seek of 0.5 s ahead). Nor is
        // it exact into the stream's last page, whose trimmed end it
        // miscounts (measured: the last 0.45 s of a 10 s file): there it
        // lands before that page and decodes forward.
        int64_t landing = frame;
        if (restartBeforeSeek_ && stated_.frames > 0)
            landing = std::min(
                frame, std::max<int64_t>(0, stated_.frames - kVorbisTailFrames * rate_ / 44100));
        // A seek past the data of a truncated FLAC file leaves libsndfile's
        // decoder stuck (every later seek fails, even to 0, and reads yield
        // nothing): the channel then starts again on the file opened anew.
        if ((restartBeforeSeek_ && position_ != 0 && sf_seek(file_, 0, SEEK_SET) != 0) ||
            sf_seek(file_, landing, SEEK_SET) != landing)
            return false;
        position_ = landing;
        return skipFrames(frame - landing) == frame - landing;
    }

    bool forwardIsCheaper(int64_t target) const override { return target - position_ <= reach_; }

private:
    // More than an Ogg page of Vorbis audio holds, at 44.1 kHz.
    static constexpr int64_t kVorbisTailFrames = 2 * 44100;
    SNDFILE *file_;
    int64_t blockFrames_ = 1;
    bool readShorts_ = false;
    bool restartBeforeSeek_ = false;
    StatedLength stated_;
    int64_t reach_ = 0;
    FloatScratch floats_;
};

} // namespace

std::unique_ptr<Decoder> openSndfile(const std::string &path, bool &isMpeg) {
    isMpeg = false;
    SF_INFO info{};
    SNDFILE *file = openQuietly(path, info);
    if (file && (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
        sf_close(file);
        isMpeg = true;
        return nullptr;
    }
    if (!file)
        return nullptr;
    // A header may say anything: refuse what no sane file holds before any
    // buffer is sized from it.
    if (!plausibleFormat(info.channels, info.samplerate)) {
        sf_close(file);
        throw OpenError(BASS_ERROR_FILEFORM, "implausible header");
    }
    // Integer files read as float scale to +-1.0 (libsndfile's default), and
    // float files are taken as they are, clipped on conversion.
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    try {
        return std::make_unique<SndfileDecoder>(file, info, path);
    } catch (...) {
        sf_close(file);
        throw;
    }
}

} // namespace stepchart::engine
