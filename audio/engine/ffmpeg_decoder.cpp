// FFmpeg (libavformat and libavcodec) for the containers and codecs the
// other decoders do not read: MP4/M4A/MOV/3GP, ADTS and LATM AAC, ASF/WMA,
// Matroska/WebM, AVI and raw AC-3/E-AC-3. It only sees files that libsndfile
// refused and that are no tracker module, and it takes only what the closed
// list below names: FFmpeg recognises far more (a text file reads as a "tty"
// video), and anything off the list stays "not a format we read".
//
// Reaching a frame: several of these codecs carry state from block to block
// that a seek cannot rebuild exactly (AAC's noise substitution and SBR
// noise generators, Opus's energy prediction, WMA's noise coding), so a
// decode that starts anywhere but the first packet is not always the
// straight decode's to the bit. The decoder therefore only ever reads
// forward: going back is the channel's, which opens the file afresh and
// decodes forward from the start. The channel's peak index answers most
// levels after the tempo pass without moving the decoder, and the rows only
// move forward. A container
// that times its packets to the sample (MP4, AVI) checks its stated length
// with a real seek, as only the number of frames counts there.
//
// Every frame becomes the layout and rate of the first one, which the song
// is opened with (ffmpeg_conversion.h): a stream that changes midway keeps
// its whole length.
#include "audio/engine/decoder.h"

#include "audio/bass.h"
#include "audio/engine/ffmpeg_conversion.h"
#include "audio/engine/ffmpeg_library.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace stepchart::engine {
namespace {

// The closed list, in one place. The Windows build's static FFmpeg enables
// exactly these demuxers and decoders, plus the parsers the demuxers call
// on their own for some streams (aac, aac_latm, ac3, mpegaudio, flac,
// opus, vorbis); no protocol (the file is read through our own I/O), no
// bitstream filter.
struct DemuxerName {
    const char *demuxer;
    const char *shown; // in messages
};
constexpr DemuxerName kDemuxers[] = {
    {"mov", "MP4"},           {"aac", "ADTS AAC"}, {"loas", "LATM AAC"}, {"asf", "ASF/WMA"},
    {"matroska", "Matroska"}, {"avi", "AVI"},      {"ac3", "AC-3"},      {"eac3", "E-AC-3"},
};

struct CodecName {
    AVCodecID id;
    const char *decoder;
    // Frames in the coding's largest block at its own rate, where every
    // stream's is the same and the decoder may not say (0: it varies).
    int blockFrames = 0;
};
// By name, never by id alone: a system FFmpeg also holds decoders from
// other libraries (libopus, for one) that the Windows build does not.
constexpr CodecName kDecoders[] = {
    {AV_CODEC_ID_AAC, "aac", 1024},       {AV_CODEC_ID_AAC_LATM, "aac_latm", 1024},
    {AV_CODEC_ID_ALAC, "alac"},           {AV_CODEC_ID_MP3, "mp3float", 1152},
    {AV_CODEC_ID_WMAV1, "wmav1"},         {AV_CODEC_ID_WMAV2, "wmav2"},
    {AV_CODEC_ID_WMAPRO, "wmapro"},       {AV_CODEC_ID_WMALOSSLESS, "wmalossless"},
    {AV_CODEC_ID_OPUS, "opus"},           {AV_CODEC_ID_VORBIS, "vorbis"},
    {AV_CODEC_ID_FLAC, "flac"},           {AV_CODEC_ID_AC3, "ac3", 1536},
    {AV_CODEC_ID_EAC3, "eac3", 1536},     {AV_CODEC_ID_PCM_U8, "pcm_u8"},
    {AV_CODEC_ID_PCM_S16LE, "pcm_s16le"}, {AV_CODEC_ID_PCM_S24LE, "pcm_s24le"},
    {AV_CODEC_ID_PCM_S32LE, "pcm_s32le"}, {AV_CODEC_ID_PCM_F32LE, "pcm_f32le"},
};

constexpr int kIoBufferBytes = 1 << 16;
// Demuxer errors in a row (a damaged stretch of the file) before the data
// counts as ended.
constexpr int kMaxDemuxErrors = 64;
// Decoding errors in a row from one call before the data counts as ended.
constexpr int kMaxDecodeErrors = 1024;

const FfmpegLibrary &ff() { return ffmpegLibrary(); }

void quietLibraries() {
    // FFmpeg's notes about the files it reads would land on the program's
    // standard error, which carries only the program's own messages.
    static std::once_flag once;
    std::call_once(once, [] { ff().av_log_set_level(AV_LOG_QUIET); });
}

// The name shown for a demuxer of the list, or null for any other.
const char *allowedDemuxer(const AVInputFormat *format) {
    for (const DemuxerName &name : kDemuxers)
        if (format != nullptr && ff().av_find_input_format(name.demuxer) == format)
            return name.shown;
    return nullptr;
}

const CodecName *codecOf(AVCodecID id) {
    for (const CodecName &codec : kDecoders)
        if (codec.id == id)
            return &codec;
    return nullptr;
}

int readFile(void *opaque, uint8_t *buffer, int size) {
    const int64_t got =
        readFileCallback(static_cast<std::FILE *>(opaque), buffer, static_cast<size_t>(size));
    return got < 0 ? AVERROR(EIO) : got == 0 ? AVERROR_EOF : static_cast<int>(got);
}

int64_t seekFile(void *opaque, int64_t offset, int whence) {
    std::FILE *file = static_cast<std::FILE *>(opaque);
    if (whence & AVSEEK_SIZE)
        return fileSizeCallback(file);
    return seekFileCallback(file, offset, whence & ~AVSEEK_FORCE);
}

std::string errorWords(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    ff().av_strerror(code, text, sizeof text);
    return text;
}

bool encrypted(const AVPacket *packet) {
    return ff().av_packet_get_side_data(packet, AV_PKT_DATA_ENCRYPTION_INFO, nullptr) != nullptr;
}

// Owners of the libraries' objects, so that a constructor that throws
// halfway frees what it made.
struct CloseFile {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
struct FreeIo {
    void operator()(AVIOContext *io) const {
        ff().av_freep(&io->buffer);
        ff().avio_context_free(&io);
    }
};
struct CloseInput {
    void operator()(AVFormatContext *format) const { ff().avformat_close_input(&format); }
};
struct FreeCodec {
    void operator()(AVCodecContext *codec) const { ff().avcodec_free_context(&codec); }
};
struct FreePacket {
    void operator()(AVPacket *packet) const { ff().av_packet_free(&packet); }
};
struct FreeFrame {
    void operator()(AVFrame *frame) const { ff().av_frame_free(&frame); }
};

// One opening of the file: our stream over it, the demuxer and the audio
// stream's decoder. Throws OpenError saying why it cannot be read.
class Session {
public:
    explicit Session(const std::string &path) {
        quietLibraries();
        file_.reset(platform::openFileRead(path));
        if (!file_)
            throw OpenError(BASS_ERROR_FILEOPEN, "cannot be read");
        auto *buffer = static_cast<unsigned char *>(ff().av_malloc(kIoBufferBytes));
        if (!buffer)
            throw std::bad_alloc();
        io_.reset(ff().avio_alloc_context(buffer, kIoBufferBytes, 0, file_.get(), readFile, nullptr,
                                          seekFile));
        if (!io_) {
            ff().av_free(buffer);
            throw std::bad_alloc();
        }
        // Probed by content alone (a name's extension would make an empty
        // .m4a an MP4) among every format FFmpeg knows, so that a file
        // another format claims is not taken for one of ours; then only
        // ours count.
        const AVInputFormat *format = nullptr;
        if (ff().av_probe_input_buffer2(io_.get(), &format, nullptr, nullptr, 0, 0) < 0 ||
            !allowedDemuxer(format))
            throw OpenError(BASS_ERROR_FILEFORM, "not a format it reads");
        container_ = allowedDemuxer(format);
        AVFormatContext *opening = ff().avformat_alloc_context();
        if (!opening)
            throw std::bad_alloc();
        opening->pb = io_.get();
        opening->flags |= AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_BITEXACT;
        const int opened = ff().avformat_open_input(&opening, "", format, nullptr);
        if (opened < 0) // the context is freed by the failed call, our stream is not
            throw OpenError(BASS_ERROR_FILEFORM,
                            container_ + " file damaged or cut short (" + errorWords(opened) + ")");
        format_.reset(opening);
        stream_ = audioStream();
        if (stream_ < 0)
            throw OpenError(BASS_ERROR_FILEFORM, "no audio stream");
        AVStream *audio = format_->streams[stream_];
        if (ff().av_stream_get_side_data(audio, AV_PKT_DATA_ENCRYPTION_INIT_INFO, nullptr) !=
            nullptr)
            throw OpenError(BASS_ERROR_FILEFORM, "encrypted audio");
        for (unsigned i = 0; i < format_->nb_streams; ++i)
            if (static_cast<int>(i) != stream_)
                format_->streams[i]->discard = AVDISCARD_ALL;
        const AVCodecParameters *parameters = audio->codecpar;
        coding_ = codecOf(parameters->codec_id);
        const AVCodec *codec =
            coding_ ? ff().avcodec_find_decoder_by_name(coding_->decoder) : nullptr;
        if (!codec)
            throw OpenError(BASS_ERROR_FILEFORM, std::string("audio coding it does not read (") +
                                                     ff().avcodec_get_name(parameters->codec_id) +
                                                     ")");
        codec_.reset(ff().avcodec_alloc_context3(codec));
        if (!codec_)
            throw std::bad_alloc();
        if (ff().avcodec_parameters_to_context(codec_.get(), parameters) < 0)
            throw OpenError(BASS_ERROR_FILEFORM, "implausible header");
        codec_->flags |= AV_CODEC_FLAG_BITEXACT;
        codec_->pkt_timebase = audio->time_base;
        codec_->thread_count = 1;
        if (ff().avcodec_open2(codec_.get(), codec, nullptr) < 0)
            throw OpenError(BASS_ERROR_FILEFORM, "implausible header");
        packet_.reset(ff().av_packet_alloc());
        frame_.reset(ff().av_frame_alloc());
        if (!packet_ || !frame_)
            throw std::bad_alloc();
    }

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    const AVStream &stream() const { return *format_->streams[stream_]; }
    const std::string &container() const { return container_; }

    // Frames in the coding's largest block at `rate` (the rate its frames
    // decode at: HE-AAC's are twice the core's), or 0 where the coding does
    // not say.
    int64_t blockFrames(int rate) const {
        const int64_t frames = std::max(codec_->frame_size, coding_->blockFrames);
        const int coded = stream().codecpar->sample_rate;
        if (frames <= 0 || coded <= 0)
            return 0;
        return std::max(frames,
                        ff().av_rescale_q(frames, AVRational{1, coded}, AVRational{1, rate}));
    }

    // The conversion of this opening's frames to the song's layout and
    // rate, made on first use.
    FrameConverter &converter(const AVChannelLayout &layout, int rate) {
        if (!converter_)
            converter_ = std::make_unique<FrameConverter>(layout, rate);
        return *converter_;
    }

    // The next decoded frame that holds any samples, or null at the end of
    // the data. A packet the decoder rejects (damaged) is passed over, as
    // the MPEG decoder passes over a damaged frame. Throws OpenError for
    // encrypted packets while `opening`; later they end the data.
    const AVFrame *nextFrame(bool opening) {
        for (int errors = 0;;) {
            ff().av_frame_unref(frame_.get());
            const int received = ff().avcodec_receive_frame(codec_.get(), frame_.get());
            if (received >= 0 && frame_->nb_samples <= 0)
                continue;
            if (received >= 0)
                return frame_.get();
            if (received == AVERROR_EOF)
                return nullptr;
            // A frame that could not be decoded: on to the next, unless the
            // decoder only ever fails.
            if (received != AVERROR(EAGAIN)) {
                damaged_ = true;
                if (++errors >= kMaxDecodeErrors)
                    return nullptr;
                continue;
            }
            if (!sendNext(opening))
                return nullptr;
        }
    }

    // Moves the demuxer to a packet at or before `timestamp` (in the
    // stream's time base) and empties the decoder. The frames that follow
    // are the right ones in number, not in value.
    // True when a packet was dropped as damaged since the last call.
    bool takeDamaged() { return std::exchange(damaged_, false); }

    bool seekBefore(int64_t timestamp) {
        if (ff().av_seek_frame(format_.get(), stream_, timestamp, AVSEEK_FLAG_BACKWARD) < 0)
            return false;
        ff().avcodec_flush_buffers(codec_.get());
        if (converter_)
            converter_->reset();
        flushed_ = false;
        return true;
    }

private:
    // Feeds the decoder one packet, or the end of the data once; false when
    // there is nothing more to give it.
    bool sendNext(bool opening) {
        if (flushed_)
            return false;
        int errors = 0;
        for (;;) {
            const int read = ff().av_read_frame(format_.get(), packet_.get());
            if (read < 0) {
                if (read != AVERROR_EOF && read != AVERROR(EIO) && ++errors < kMaxDemuxErrors &&
                    !ff().avio_feof(format_->pb)) {
                    damaged_ = true;
                    continue;
                }
                flushed_ = true;
                ff().avcodec_send_packet(codec_.get(), nullptr);
                return true;
            }
            if (packet_->stream_index != stream_) {
                ff().av_packet_unref(packet_.get());
                continue;
            }
            if (encrypted(packet_.get())) {
                ff().av_packet_unref(packet_.get());
                if (opening)
                    throw OpenError(BASS_ERROR_FILEFORM, "encrypted audio");
                flushed_ = true;
                ff().avcodec_send_packet(codec_.get(), nullptr);
                return true;
            }
            // A damaged packet is dropped.
            const int sent = ff().avcodec_send_packet(codec_.get(), packet_.get());
            if (sent < 0 && sent != AVERROR(EAGAIN))
                damaged_ = true;
            ff().av_packet_unref(packet_.get());
            return true;
        }
    }

    int audioStream() const {
        int first = -1;
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            const AVStream *s = format_->streams[i];
            if (s->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
                continue;
            if (s->disposition & AV_DISPOSITION_DEFAULT)
                return static_cast<int>(i);
            if (first < 0)
                first = static_cast<int>(i);
        }
        return first;
    }

    // Freed in the reverse order: the frame first, the file last.
    std::unique_ptr<std::FILE, CloseFile> file_;
    std::unique_ptr<AVIOContext, FreeIo> io_;
    std::unique_ptr<AVFormatContext, CloseInput> format_;
    std::unique_ptr<AVCodecContext, FreeCodec> codec_;
    std::unique_ptr<AVPacket, FreePacket> packet_;
    std::unique_ptr<AVFrame, FreeFrame> frame_;
    std::unique_ptr<FrameConverter> converter_;
    const CodecName *coding_ = nullptr;
    int stream_ = -1;
    bool flushed_ = false;
    bool damaged_ = false;
    std::string container_;
};

class FfmpegDecoder final : public Decoder {
public:
    explicit FfmpegDecoder(const std::string &path) {
        session_ = std::make_unique<Session>(path);
        // The first frame tells the layout and rate the decoder really
        // gives (HE-AAC doubles the core's rate), which every later frame
        // is converted to, and that audio decodes.
        const AVFrame *first = session_->nextFrame(true);
        if (!first)
            throw OpenError(BASS_ERROR_FILEFORM, "no audio decodes");
        if (!plausibleFormat(first->ch_layout.nb_channels, first->sample_rate))
            throw OpenError(BASS_ERROR_FILEFORM, "implausible header");
        channels_ = first->ch_layout.nb_channels;
        rate_ = first->sample_rate;
        if (ff().av_channel_layout_copy(&layout_.layout, &first->ch_layout) < 0)
            throw std::bad_alloc();
        // A block's worth of frames, at the least the first frame's (which
        // an edit list that cuts the encoder's delay may leave short).
        blockFrames_ = std::max<int64_t>(first->nb_samples, session_->blockFrames(rate_));
        firstPts_ = first->best_effort_timestamp;
        if (take(*first) <= 0)
            throw OpenError(BASS_ERROR_FILEFORM, "implausible header");
        const AVStream &stream = session_->stream();
        timeBase_ = stream.time_base;
        // Sample-exact timing: containers that time each packet to the
        // sample (Matroska and ASF round to milliseconds, raw streams only
        // estimate), with each tick of the time base a whole number of
        // frames at the output rate.
        const bool timedToTheSample =
            session_->container() == "MP4" || session_->container() == "AVI";
        exactTiming_ = timedToTheSample && timeBase_.num > 0 && timeBase_.den > 0 &&
                       (int64_t{rate_} * timeBase_.num) % timeBase_.den == 0 &&
                       firstPts_ != AV_NOPTS_VALUE;
        // MP4's duration is what its edit list keeps (the encoder's delay
        // and padding gone); the decoder runs on to the end of the last
        // block, which the channel cuts off.
        if (exactTiming_ && stream.duration > 0)
            stated_.frames = ff().av_rescale_q(stream.duration, timeBase_, AVRational{1, rate_});
        produced_ = pendingFrames_;
        // The decoder runs on to the end of the last block: past a true
        // claim by less than a block.
        stated_.padding = blockFrames_;
    }

    StatedLength statedLength() const override { return stated_; }

    bool seekToCount(int64_t frame) override {
        if (!exactTiming_ || frame <= position_)
            return seek(frame);
        // A block's worth early, so the frame the seek lands on is not
        // past the target.
        const int64_t early = std::max<int64_t>(0, frame - 4 * blockFrames_);
        const int64_t timestamp =
            firstPts_ + ff().av_rescale_q(early, AVRational{1, rate_}, timeBase_);
        // From here on the decoder is nowhere a straight decode reaches:
        // the next exact move starts again, even one to frame 0.
        inexact_ = true;
        position_ = -1;
        pendingFrames_ = pendingOffset_ = 0;
        gap_ = produced_ = 0;
        if (!session_->seekBefore(timestamp))
            return false;
        const AVFrame *next = session_->nextFrame(false);
        if (!next || next->best_effort_timestamp == AV_NOPTS_VALUE)
            return false;
        const int64_t landed = frameAt(next->best_effort_timestamp);
        if (landed > frame || take(*next) <= 0)
            return false;
        position_ = landed;
        return skipFrames(frame - landed) == frame - landed;
    }

protected:
    int64_t readFrames(int16_t *out, int64_t frames) override {
        int64_t done = 0;
        while (done < frames) {
            if (gap_ > 0) {
                const int64_t quiet = std::min(frames - done, gap_);
                std::fill(out + done * channels_, out + (done + quiet) * channels_, int16_t{0});
                gap_ -= quiet;
                done += quiet;
                continue;
            }
            // A new frame may come with silence owed before it: that first.
            if (pendingOffset_ == pendingFrames_) {
                if (!refill(position_ + done))
                    break;
                continue;
            }
            const int64_t take = std::min(frames - done, pendingFrames_ - pendingOffset_);
            std::memcpy(out + done * channels_, pending_.data() + pendingOffset_ * channels_,
                        static_cast<size_t>(take * channels_) * sizeof(int16_t));
            pendingOffset_ += take;
            done += take;
        }
        return done;
    }

    // Only forward: any move back, or on from a counting seek, is the
    // channel's to make, on the file opened afresh.
    bool seekFrames(int64_t) override { return false; }

    bool forwardIsCheaper(int64_t) const override { return !inexact_; }

private:
    // The next frames into the pending block, for the frame `at` of the
    // song; false at the end of the data.
    bool refill(int64_t at) {
        while (!ended_) {
            const AVFrame *next = session_->nextFrame(false);
            // Said of a straight decode only, where the frames are the
            // song's: after a counting seek they are only counted.
            const bool damaged = session_->takeDamaged() && !inexact_;
            const auto refusal = [&] {
                if (refused_ > 0 && !inexact_)
                    note("audio at " + songTime(at, rate_) + " in a layout or at a rate " +
                         "that cannot be converted was left out (" + std::to_string(refused_) +
                         " frames)");
                refused_ = 0;
            };
            if (!next) {
                ended_ = true;
                pending_.clear();
                pendingOffset_ = 0;
                pendingFrames_ = session_->converter(layout_.layout, rate_).drain(pending_);
                return pendingFrames_ > 0;
            }
            if (take(*next) <= 0) {
                if (damaged)
                    noteDamage(at, at, "a packet that did not decode was left out");
                refusal();
                continue;
            }
            // Where the container times its packets to the sample, a packet
            // the codec rejected leaves a gap before the next frame: it is
            // filled with silence, so that what follows keeps its time and
            // the song its length. Only in a straight decode: after a
            // counting seek the frames count from where it landed.
            if (exactTiming_ && !inexact_ && next->best_effort_timestamp != AV_NOPTS_VALUE) {
                const int64_t timed = frameAt(next->best_effort_timestamp);
                // Never past the stated length: a timestamp far ahead is a
                // damaged one, not a stretch of silence.
                if (timed > produced_ && timed <= stated_.frames)
                    gap_ = timed - produced_;
                produced_ = std::max(produced_, timed) + pendingFrames_;
            } else if (!exactTiming_ && !inexact_ && firstPts_ != AV_NOPTS_VALUE &&
                       next->best_effort_timestamp != AV_NOPTS_VALUE && timeBase_.num > 0 &&
                       timeBase_.den > 0) {
                // Containers timed only roughly (to the millisecond) pass
                // over a damaged stretch without a word: its frames are
                // skipped, and the timestamps after it run ahead of the
                // frames yielded by as much as was lost.
                const int64_t drift = frameAt(next->best_effort_timestamp) - at;
                const int64_t lost = drift - drift_;
                if (lost > blockFrames_ + rate_ / 100)
                    noteDamage(at, at,
                               ("a stretch of about " + std::to_string(lost * 1000 / rate_) +
                                " ms that did not decode was left out")
                                   .c_str());
                drift_ = drift;
            }
            if (gap_ > 0)
                noteDamage(at, at + gap_, "played as silence, as long as the file times it");
            else if (damaged)
                noteDamage(at, at, "a packet that did not decode was left out");
            refusal();
            return true;
        }
        return false;
    }

    // The frame of the song a timestamp of the stream falls on.
    int64_t frameAt(int64_t timestamp) const {
        return ff().av_rescale_q(timestamp - firstPts_, timeBase_, AVRational{1, rate_});
    }

    // A decoded frame, in the song's layout and rate, as the pending
    // block; returns its frames (none while a resampler fills, or for a
    // frame that cannot be converted).
    int64_t take(const AVFrame &frame) {
        pending_.clear();
        pendingOffset_ = 0;
        FrameConverter &converter = session_->converter(layout_.layout, rate_);
        pendingFrames_ = converter.convert(frame, pending_);
        // The padding a true claim may fall short by is the largest block
        // the stream really holds: Opus says none up front, and its packets
        // run from 2.5 to 120 ms.
        if (frame.sample_rate > 0 && frame.nb_samples > 0) {
            const int64_t frames = ff().av_rescale_q(
                frame.nb_samples, AVRational{1, frame.sample_rate}, AVRational{1, rate_});
            blockFrames_ = std::max(blockFrames_, frames);
            stated_.padding = std::max(stated_.padding, blockFrames_);
        }
        refused_ += converter.takeRefused();
        return pendingFrames_;
    }

    std::unique_ptr<Session> session_;
    // The song's layout, which every frame is converted to (freed also
    // when the constructor throws).
    struct Layout {
        AVChannelLayout layout{};
        ~Layout() { ff().av_channel_layout_uninit(&layout); }
    } layout_;
    AVRational timeBase_{1, 1};
    int64_t firstPts_ = 0;
    int64_t blockFrames_ = 0;
    bool exactTiming_ = false;
    // After a counting seek the samples are not the straight decode's.
    bool inexact_ = false;
    bool ended_ = false;
    StatedLength stated_;
    SampleBlock pending_;
    int64_t pendingFrames_ = 0;
    int64_t pendingOffset_ = 0;
    // Frames of a straight decode so far, by the packets' timing, and the
    // silence still owed before the pending frame.
    int64_t produced_ = 0;
    int64_t gap_ = 0;
    // Frames the conversion passed over since the last note of them.
    int64_t refused_ = 0;
    // How far the timestamps of a roughly timed container run ahead of the
    // frames yielded, in frames.
    int64_t drift_ = 0;
};

} // namespace

std::unique_ptr<Decoder> openFfmpeg(const std::string &path) {
    return std::make_unique<FfmpegDecoder>(path);
}

} // namespace stepchart::engine
