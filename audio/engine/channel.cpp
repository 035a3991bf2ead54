#include "audio/engine/channel.h"

#include "audio/bass.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

namespace stepchart::engine {
namespace {

// No length beyond this is believed or counted (about 290 days at 44.1 kHz):
// byte counts stay far from overflow whatever a header claims.
constexpr int64_t kMaxFrames = int64_t{1} << 40;
// Frames decoded at the claimed end to test the claim.
constexpr int64_t kCheckFrames = 4096;
// Frames in a block of the digest, and the most blocks it keeps (8 MB, 19
// hours at 48 kHz): past them a song is checked by its identity alone.
constexpr int64_t kDigestFrames = 4096;
constexpr size_t kMaxDigests = size_t{1} << 20;
// Distinct notes a channel keeps.
constexpr size_t kMaxChannelNotes = 64;

// FNV-1a over the samples' bits.
uint64_t mixSamples(uint64_t hash, const int16_t *samples, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        hash ^= static_cast<uint16_t>(samples[i]);
        hash *= 0x100000001b3u;
    }
    return hash;
}
constexpr uint64_t kDigestStart = 0xcbf29ce484222325u;

} // namespace

int64_t frameAtSeconds(double seconds, int rate, int64_t length) {
    if (!(seconds > 0.0) || rate <= 0)
        return 0;
    const double limit = static_cast<double>(length);
    // seconds * rate may round either way across a whole number, so the
    // product is only a first guess, set right by the frames' own seconds.
    double frame = std::floor(seconds * rate);
    if (frame >= limit)
        return length;
    if (frame / rate > seconds)
        frame -= 1.0;
    else if ((frame + 1.0) / rate <= seconds)
        frame += 1.0;
    return frame >= limit ? length : static_cast<int64_t>(frame);
}

Channel::Channel(Opener open, FrameSink *counting)
    : open_(std::move(open)), decoder_(open_()), channels_(decoder_->channels()),
      rate_(decoder_->rate()), index_(channels_) {
    const StatedLength stated = decoder_->statedLength();
    padded_ = stated.trusted;
    try {
        length_ = findLength(stated, counting);
    } catch (const SeekError &e) {
        // Gone while it was being opened: the song cannot be opened.
        throw OpenError(BASS_ERROR_FILEOPEN, e.what());
    }
    decoderEnd_ = length_;
    position_ = 0;
    gatherNotes();
    // A song that decodes to less than its header says was cut, or its
    // index damaged: it is charted as far as it decodes, and says so.
    if (!stated.trusted && stated.frames > length_ && stated.frames <= kMaxFrames)
        notes_.push_back("the file says it lasts " + songTime(stated.frames, rate_) +
                         ", but only " + songTime(length_, rate_) +
                         " of it decodes: charted as far as it decodes");
    // What the counting decode gathered holds only for the frames it
    // counted; a claim within the padding makes the song shorter.
    if (counted_ >= 0 && counted_ != length_)
        index_.clear();
}

int64_t Channel::findLength(const StatedLength &stated, FrameSink *counting) {
    if (stated.trusted)
        return std::clamp<int64_t>(stated.frames, 0, kMaxFrames);
    if (claimHolds(stated))
        return stated.frames;
    const int64_t counted = countFrames(counting);
    // The padding as the decode found it: a coding whose blocks vary says
    // its largest only once it has decoded them.
    const int64_t padding = std::max(stated.padding, decoder_->statedLength().padding);
    if (stated.frames >= 0 && counted >= stated.frames && counted - stated.frames <= padding)
        return stated.frames;
    return counted;
}

// Cheap for every format that seeks: the claim holds when exactly the
// frames up to it decode at its end, and nothing after (or, where blocks
// are padded, no more than the padding).
bool Channel::claimHolds(const StatedLength &stated) {
    if (stated.frames < 0 || stated.frames > kMaxFrames)
        return false;
    const int64_t n = std::min(stated.frames, kCheckFrames);
    if (!decoder_->seekToCount(stated.frames - n))
        return false;
    const int64_t got = decoder_->skipFrames(n + stated.padding + 1);
    if (got >= n && got <= n + stated.padding)
        return true;
    // The last blocks may have shown a larger padding than the first ones
    // did (Opus packets of up to 120 ms): judged again with what they hold.
    const int64_t padding = decoder_->statedLength().padding;
    if (padding <= stated.padding || got != n + stated.padding + 1)
        return false;
    if (!decoder_->seekToCount(stated.frames - n))
        return false;
    const int64_t again = decoder_->skipFrames(n + padding + 1);
    return again >= n && again <= n + padding;
}

// A header that lied, or none: decode once and count, bounded by the data
// the file really holds. The frames go on to the peak index and the sink,
// in the blocks a straight read of the channel gives.
int64_t Channel::countFrames(FrameSink *counting) {
    if (!decoder_->seek(0))
        reopen();
    const int64_t blockFrames = framesPerBlock(channels_);
    std::vector<int16_t> block(static_cast<size_t>(blockFrames * channels_));
    int64_t counted = 0;
    while (counted < kMaxFrames) {
        const int64_t want = std::min(blockFrames, kMaxFrames - counted);
        const int64_t got = decoder_->read(block.data(), want);
        if (got <= 0)
            break;
        if (counting)
            counting->addFrames(
                std::span<const int16_t>(block.data(), static_cast<size_t>(got * channels_)),
                channels_, rate_);
        index_.add(block.data(), got, 0);
        addDigest(block.data(), got);
        counted += got;
        if (got < want)
            break;
    }
    counted_ = counted;
    return counted;
}

// A fresh decoder at frame 0, opened as the song was: the way back for
// every format whose own seek failed or cannot go back (a seek index that
// misleads, a decoder stuck after a seek past its data, a format decoded
// forward only). A song that cannot be opened again, or that opens with
// another rate or other channels (not the song measured), is a SeekError.
void Channel::reopen() {
    std::unique_ptr<Decoder> fresh;
    try {
        fresh = open_();
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        throw SeekError(std::string("the song cannot be opened again: ") + e.what());
    } catch (...) {
        throw SeekError("the song cannot be opened again");
    }
    if (!fresh || fresh->rate() != rate_ || fresh->channels() != channels_)
        throw SeekError("the song opens with another rate or other channels than it had");
    decoder_ = std::move(fresh);
}

// Decodes and drops `frames` frames of a decoder opened afresh, from frame
// 0, checking each whole block against the digest of the first straight
// read: a song rewritten in place keeps its name, and may keep its rate,
// its channels and its size, but not its audio.
int64_t Channel::skipAgreeing(int64_t frames) {
    std::vector<int16_t> block(static_cast<size_t>(kDigestFrames * channels_));
    int64_t done = 0;
    while (done < frames) {
        const int64_t want = std::min(kDigestFrames, frames - done);
        const int64_t got = decoder_->read(block.data(), want);
        const size_t at = static_cast<size_t>(done / kDigestFrames);
        if (got == kDigestFrames && at < digests_.size() &&
            mixSamples(kDigestStart, block.data(), got * channels_) != digests_[at])
            throw SeekError("the song's audio is no longer what it was at " +
                            songTime(done, rate_) + ": the file was changed while it was read");
        done += got;
        if (got < want)
            break;
    }
    return done;
}

void Channel::addDigest(const int16_t *frames, int64_t count) {
    while (count > 0 && digests_.size() < kMaxDigests) {
        const int64_t inBlock = digested_ % kDigestFrames;
        const int64_t take = std::min(count, kDigestFrames - inBlock);
        if (inBlock == 0)
            digest_ = kDigestStart;
        digest_ = mixSamples(digest_, frames, take * channels_);
        digested_ += take;
        if (digested_ % kDigestFrames == 0)
            digests_.push_back(digest_);
        frames += take * channels_;
        count -= take;
    }
}

void Channel::gatherNotes() {
    for (std::string &text : decoder_->takeNotes())
        if (notes_.size() < kMaxChannelNotes &&
            std::find(notes_.begin(), notes_.end(), text) == notes_.end())
            notes_.push_back(std::move(text));
}

std::vector<std::string> Channel::takeNotes() {
    gatherNotes();
    std::vector<std::string> fresh(notes_.begin() + static_cast<std::ptrdiff_t>(notesHanded_),
                                   notes_.end());
    notesHanded_ = notes_.size();
    return fresh;
}

// The decoder to the position by its own seek or, when that fails, from a
// fresh start: a seek that fails costs time, never the rest of the song.
// One whose straight decode ends before the position no longer holds the
// length it was measured at; only a padded channel reads silence from
// there.
void Channel::moveDecoder() {
    if (decoder_->seek(position_))
        return;
    reopen();
    const int64_t reached = skipAgreeing(position_);
    gatherNotes();
    if (reached < position_)
        lostData(reached);
}

// The decoder's data ends at `end`, before the length.
void Channel::lostData(int64_t end) {
    if (!padded_)
        throw SeekError("the data ends at frame " + std::to_string(end) + " of " +
                        std::to_string(length_));
    decoderEnd_ = end;
}

void Channel::setPosition(int64_t frame) { position_ = std::clamp<int64_t>(frame, 0, length_); }

int64_t Channel::read(int16_t *out, int64_t frames) {
    frames = std::min(frames, length_ - position_);
    if (frames <= 0)
        return 0;
    int64_t got = 0;
    if (position_ < decoderEnd_) {
        if (decoder_->position() != position_)
            moveDecoder();
        const int64_t want = std::max<int64_t>(0, std::min(frames, decoderEnd_ - position_));
        got = decoder_->read(out, want);
        gatherNotes();
        if (got < want)
            lostData(position_ + got);
    }
    std::fill(out + got * channels_, out + frames * channels_, int16_t{0});
    if (position_ == index_.frames())
        index_.add(out, frames, length_);
    if (position_ == digested_)
        addDigest(out, frames);
    position_ += frames;
    return frames;
}

uint32_t Channel::level() {
    const int64_t window = std::min<int64_t>(levelWindow(), length_ - position_);
    int peak[2] = {0, 0};
    if (index_.peaks(position_, position_ + window, peak)) {
        position_ += window;
    } else {
        // In blocks of fixed size: a file with many channels or a high rate
        // cannot make one measurement allocate much.
        const int64_t blockFrames = framesPerBlock(channels_);
        levelBuffer_.resize(static_cast<size_t>(blockFrames * channels_));
        peak[0] = peak[1] = 0;
        for (int64_t left = window; left > 0;) {
            const int64_t frames = read(levelBuffer_.data(), std::min(left, blockFrames));
            if (frames <= 0)
                break;
            raisePeaks(levelBuffer_.data(), frames, channels_, peak);
            left -= frames;
        }
    }
    if (channels_ == 1)
        peak[1] = peak[0];
    return static_cast<uint32_t>(peak[0]) | (static_cast<uint32_t>(peak[1]) << 16);
}

} // namespace stepchart::engine
