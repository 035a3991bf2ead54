// libsndfile: WAV in all its codings, AIFF/AIFC, FLAC, Ogg Vorbis, Opus and
// the other containers it knows. Its seeks are sample-exact on all of them
// (Opus and Vorbis with their own pre-roll), so this decoder only adds the
// fact chunk of block-coded WAV, the choice of seek against decoding on,
// and FLAC's damaged frames (below).
//
// A damaged FLAC frame: libFLAC's straight decode either stops there (lost
// sync, and the handle is stuck) or resynchronises past it, the frames
// after it then early by the frames lost, while its seeks place every frame
// by the sample number its header carries. So that every pass gives the
// same frames at the same place, a straight decode is checked every few
// seconds against a seek to the end of the stretch just decoded; a stretch
// that does not agree is decoded again block by block through seeks, a
// block no seek can decode becomes silence of its length (and a note), and
// the straight decode goes on from the stretch's end. Only where nothing
// after the damage decodes (the file was cut) does the data end there.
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

// The smallest block a FLAC file's STREAMINFO states (its frames start at
// multiples of it when the blocks are of one size), or 4096.
int64_t flacBlockFrames(const std::string &path) {
    int64_t frames = 4096;
    std::FILE *f = platform::openFileRead(path);
    if (!f)
        return frames;
    unsigned char head[12];
    if (std::fread(head, 1, sizeof head, f) == sizeof head && std::memcmp(head, "fLaC", 4) == 0 &&
        (head[4] & 0x7F) == 0) {
        const int smallest = (head[8] << 8) | head[9];
        if (smallest >= 16)
            frames = smallest;
    }
    std::fclose(f);
    return frames;
}

class SndfileDecoder final : public Decoder {
public:
    SndfileDecoder(SNDFILE *file, const SF_INFO &info, const std::string &path)
        : file_(file), path_(path) {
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
        checked_ =
            major == SF_FORMAT_FLAC && stated_.frames > 0 && stated_.frames < (int64_t{1} << 40);
        if (checked_) {
            identified_ = platform::fileIdentity(path, identity_);
            flacBlock_ = flacBlockFrames(path);
            // A stretch of about half a million samples (6 s of stereo at
            // 44.1 kHz), whole blocks.
            stretch_ =
                std::max<int64_t>(1, (int64_t{1} << 19) / channels_ / flacBlock_) * flacBlock_;
        }
    }

    ~SndfileDecoder() override {
        if (file_)
            sf_close(file_);
        if (probe_)
            sf_close(probe_);
    }

    StatedLength statedLength() const override { return stated_; }

protected:
    int64_t readFrames(int16_t *out, int64_t frames) override {
        if (!checked_)
            return readLibrary(file_, out, frames);
        int64_t done = 0;
        while (done < frames) {
            if (aheadOffset_ == aheadFrames_ && !fillAhead())
                break;
            const int64_t take = std::min(frames - done, aheadFrames_ - aheadOffset_);
            std::memcpy(out + done * channels_, ahead_.data() + aheadOffset_ * channels_,
                        static_cast<size_t>(take * channels_) * sizeof(int16_t));
            aheadOffset_ += take;
            done += take;
        }
        return done;
    }

    // Up to `frames` frames from a handle, as 16 bits.
    int64_t readLibrary(SNDFILE *file, int16_t *out, int64_t frames) {
        if (file == nullptr)
            return 0;
        if (readShorts_)
            return std::max<sf_count_t>(0, sf_readf_short(file, out, frames));
        int64_t done = 0;
        while (done < frames) {
            const int64_t want = std::min<int64_t>(blockFrames_, frames - done);
            const sf_count_t got =
                sf_readf_float(file, floats_.take(static_cast<size_t>(want * channels_)), want);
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
        if (checked_)
            return seekChecked(frame);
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
    // The next stretch of a checked decode into the block ahead; false at
    // the end of the data.
    bool fillAhead() {
        aheadOffset_ = aheadFrames_ = 0;
        const int64_t from = libraryAt_;
        if (from < 0 || ended_)
            return false;
        // Past the stated length (a header that says too little): read as
        // it comes, so that the channel finds the claim wrong and counts.
        if (from >= stated_.frames) {
            if (stuck_)
                return false;
            ahead_.resize(static_cast<size_t>(blockFrames_ * channels_));
            aheadFrames_ = readLibrary(file_, ahead_.data(), blockFrames_);
            libraryAt_ += aheadFrames_;
            return aheadFrames_ > 0;
        }
        // To the next multiple of the stretch: every pass checks the same
        // stretches, wherever it started.
        const int64_t to = std::min(stated_.frames, (from / stretch_ + 1) * stretch_);
        const int64_t want = to - from;
        ahead_.resize(static_cast<size_t>(want * channels_));
        int64_t got = 0;
        if (!stuck_)
            for (int64_t n; got < want && (n = readLibrary(file_, ahead_.data() + got * channels_,
                                                           want - got)) > 0;)
                got += n;
        if (!stuck_ && got == want && agreesAt(to)) {
            aheadFrames_ = want;
            libraryAt_ = to;
            return true;
        }
        aheadFrames_ = rebuild(from, to);
        // The straight decode goes on from the stretch's end, on a handle
        // opened afresh (libFLAC may be stuck after the damage).
        libraryAt_ = from + aheadFrames_;
        ended_ = aheadFrames_ < want;
        stuck_ = ended_ || !reopenAt(file_, to);
        return aheadFrames_ > 0;
    }

    // True when the last frames before `to` of the block ahead are those a
    // seek finds there.
    bool agreesAt(int64_t to) {
        const int64_t n = std::min<int64_t>(to - libraryAt_, flacBlock_);
        std::vector<int16_t> &probed = probeBlock_;
        probed.resize(static_cast<size_t>(n * channels_));
        if (!probeAt(to - n) || readLibrary(probe_, probed.data(), n) != n)
            return false;
        const int16_t *mine = ahead_.data() + (to - n - libraryAt_) * channels_;
        return std::memcmp(mine, probed.data(), static_cast<size_t>(n * channels_) * 2) == 0;
    }

    // The stretch [from, to) block by block through seeks into the block
    // ahead, silence where no seek decodes a block; returns its frames,
    // fewer where the data ends (nothing after the damage decodes).
    int64_t rebuild(int64_t from, int64_t to) {
        int64_t at = from;
        int64_t silentFrom = -1;
        while (at < to) {
            const int64_t blockEnd = std::min(to, (at / flacBlock_ + 1) * flacBlock_);
            const int64_t n = blockEnd - at;
            int16_t *into = ahead_.data() + (at - from) * channels_;
            if (probeAt(at) && readLibrary(probe_, into, n) == n) {
                if (silentFrom >= 0)
                    noteDamage(silentFrom, at, "played as silence");
                silentFrom = -1;
            } else {
                if (!endDecodes()) {
                    if (silentFrom >= 0)
                        noteDamage(silentFrom, at, "played as silence");
                    return at - from;
                }
                std::fill(into, into + n * channels_, int16_t{0});
                if (silentFrom < 0)
                    silentFrom = at;
                probeStuck_ = true;
            }
            at = blockEnd;
        }
        if (silentFrom >= 0)
            noteDamage(silentFrom, to, "played as silence");
        return to - from;
    }

    // True when the song's last block decodes (the damage is not a cut).
    bool endDecodes() {
        if (endDecodes_ < 0) {
            const int64_t n = std::min(stated_.frames, flacBlock_);
            probeBlock_.resize(static_cast<size_t>(n * channels_));
            endDecodes_ =
                probeAt(stated_.frames - n) && readLibrary(probe_, probeBlock_.data(), n) == n;
            probeStuck_ = endDecodes_ == 0;
        }
        return endDecodes_ == 1;
    }

    // The probe handle at `frame`, opened afresh after it failed.
    bool probeAt(int64_t frame) {
        if (probe_ == nullptr || probeStuck_) {
            probeStuck_ = false;
            if (!reopenAt(probe_, frame)) {
                probeStuck_ = true;
                return false;
            }
            return true;
        }
        if (sf_seek(probe_, frame, SEEK_SET) == frame)
            return true;
        probeStuck_ = true;
        return false;
    }

    // True while the name still leads to the file first opened.
    bool sameFile() const {
        platform::FileIdentity now;
        return !identified_ || (platform::fileIdentity(path_, now) && now == identity_);
    }

    // Opens the file again into `file` and seeks to `frame`: never another
    // file put in its place, whose frames would pass for the song's.
    bool reopenAt(SNDFILE *&file, int64_t frame) {
        if (file)
            sf_close(file);
        file = nullptr;
        if (!sameFile())
            return false;
        SF_INFO info{};
        file = openQuietly(path_, info);
        if (!file)
            return false;
        if (!sameFile()) {
            sf_close(file);
            file = nullptr;
            return false;
        }
        sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
        if (info.channels != channels_ || info.samplerate != rate_)
            return false;
        return sf_seek(file, frame, SEEK_SET) == frame;
    }

    bool seekChecked(int64_t frame) {
        // Within the block ahead: no seek needed.
        const int64_t aheadFrom = libraryAt_ - aheadFrames_;
        if (libraryAt_ >= 0 && frame >= aheadFrom && frame < libraryAt_) {
            aheadOffset_ = frame - aheadFrom;
            position_ = frame;
            return true;
        }
        aheadOffset_ = aheadFrames_ = 0;
        libraryAt_ = -1;
        if (stuck_ || sf_seek(file_, frame, SEEK_SET) != frame) {
            // A seek into a damaged block fails: the channel starts again
            // and its straight decode finds the silence there.
            if (!reopenAt(file_, frame)) {
                stuck_ = true;
                return false;
            }
        }
        stuck_ = ended_ = false;
        libraryAt_ = frame;
        position_ = frame;
        return true;
    }

    // More than an Ogg page of Vorbis audio holds, at 44.1 kHz.
    static constexpr int64_t kVorbisTailFrames = 2 * 44100;
    SNDFILE *file_;
    std::string path_;
    platform::FileIdentity identity_;
    bool identified_ = false;
    // FLAC's checked decode: the stretch decoded ahead and how far it was
    // read, the library's own position (-1 unknown), and the probe handle
    // for the seeks that check it.
    bool checked_ = false;
    int64_t flacBlock_ = 4096;
    int64_t stretch_ = 4096;
    std::vector<int16_t> ahead_;
    std::vector<int16_t> probeBlock_;
    int64_t aheadFrames_ = 0;
    int64_t aheadOffset_ = 0;
    int64_t libraryAt_ = 0;
    // The handle cannot read on (after damage), or the data has ended.
    bool stuck_ = false;
    bool ended_ = false;
    SNDFILE *probe_ = nullptr;
    bool probeStuck_ = false;
    int endDecodes_ = -1;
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
