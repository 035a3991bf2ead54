// The library calls of bass.h over our channels. Every entry point catches
// everything and leaves an error code, so no exception crosses the C
// boundary; every call sets the code, BASS_OK on success.
#include "audio/bass.h"

#include "audio/engine/channel.h"
#include "audio/engine/decoder.h"
#include "audio/tempo/tempo_detector.h"
#include "platform/platform.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using stepchart::engine::Channel;
using stepchart::engine::OpenError;

// Rates the library accepts at start and for rendering modules: those a
// song may have.
constexpr uint32_t kMinRate = stepchart::engine::kMinRate;
constexpr uint32_t kMaxRate = stepchart::engine::kMaxRate;
constexpr uint32_t kDefaultModuleRate = 44100;

// Hears the frames a channel counts at open, for the tempo pass.
class HeardAtOpen final : public stepchart::engine::FrameSink {
public:
    void addFrames(std::span<const int16_t> samples, int channels, int rate) override {
        if (!detector)
            detector = std::make_unique<stepchart::TempoDetector>(rate);
        detector->addFrames(samples, channels);
    }
    std::unique_ptr<stepchart::TempoDetector> detector;
};

struct OpenChannel {
    std::unique_ptr<Channel> channel;
    // The channel's notes not yet asked for, a line each.
    std::string notes;
    // Those last handed out, kept until the next ask.
    std::string handed;
    // The tempo detector that heard the whole song while it was counted at
    // open, or null. Given to the first tempo pass over the whole song.
    std::unique_ptr<stepchart::TempoDetector> heard;
};

struct Library {
    std::mutex mutex;
    bool started = false;
    // Handles are never reused within a process, so a stale one stays bad.
    uint32_t nextHandle = 1;
    std::map<uint32_t, OpenChannel> channels;
};

Library &library() {
    static Library instance;
    return instance;
}

thread_local int32_t lastError = BASS_OK;
// The words of the last failure that had any (an opener's reason).
thread_local std::string lastReason;

// Failure of a call: the code, and the call's failure value.
struct Failure {
    int32_t code;
};

template <typename Result, typename Body>
Result guarded(Result failed, Body body) {
    try {
        lastReason.clear();
        Result result = body();
        lastError = BASS_OK;
        return result;
    } catch (const Failure &f) {
        lastError = f.code;
    } catch (const OpenError &e) {
        lastError = e.code();
        lastReason = e.what();
    } catch (const std::bad_alloc &) {
        lastError = BASS_ERROR_UNKNOWN;
        lastReason = "out of memory";
    } catch (const stepchart::engine::SeekError &e) {
        lastError = BASS_ERROR_POSITION;
        lastReason = e.what();
    } catch (...) {
        lastError = BASS_ERROR_UNKNOWN;
    }
    return failed;
}

void requireStarted(const Library &lib) {
    if (!lib.started)
        throw Failure{BASS_ERROR_INIT};
}

OpenChannel &channelFor(Library &lib, uint32_t handle) {
    requireStarted(lib);
    const auto found = lib.channels.find(handle);
    if (found == lib.channels.end())
        throw Failure{BASS_ERROR_HANDLE};
    return found->second;
}

// Moves the channel's new notes to the ones the caller has not seen.
void gatherNotes(OpenChannel &open) noexcept {
    try {
        for (const std::string &text : open.channel->takeNotes())
            open.notes += text + "\n";
    } catch (...) {
        // Out of memory for a note: the call's own result stands.
    }
}

// One call on one open channel: under the library's lock, the handle
// checked, failures turned into codes as guarded does.
template <typename Result, typename Body>
Result onChannel(uint32_t handle, Result failed, Body body) {
    return guarded<Result>(failed, [&] {
        Library &lib = library();
        std::lock_guard lock(lib.mutex);
        OpenChannel &open = channelFor(lib, handle);
        struct Gather {
            OpenChannel &open;
            ~Gather() { gatherNotes(open); }
        } gather{open};
        return body(*open.channel);
    });
}

// Opens a channel with `open`, the tempo detector listening when its frames
// are counted.
uint32_t addChannel(Library &lib, stepchart::engine::Opener open) {
    HeardAtOpen heard;
    OpenChannel entry;
    entry.channel = std::make_unique<Channel>(std::move(open), &heard);
    if (entry.channel->countedFrames() == entry.channel->length())
        entry.heard = std::move(heard.detector);
    gatherNotes(entry);
    uint32_t handle = lib.nextHandle++;
    if (lib.nextHandle == 0)
        lib.nextHandle = 1;
    lib.channels[handle] = std::move(entry);
    return handle;
}

// The song's opener, bound to the file it opened the first time: a file
// renamed over it, or rewritten to another size, is another song, and the
// channel that would start again on it fails instead. Checked before and
// after each opening, so that the file opened is the one checked.
stepchart::engine::Opener sameFile(std::string path, stepchart::engine::Opener open) {
    struct Bound {
        bool known = false;
        stepchart::platform::FileIdentity identity;
    };
    auto bound = std::make_shared<Bound>();
    return [path = std::move(path), open = std::move(open), bound] {
        const auto check = [&] {
            stepchart::platform::FileIdentity now;
            if (!stepchart::platform::fileIdentity(path, now))
                return; // gone: the opener says so in its own words
            if (!bound->known) {
                bound->identity = now;
                bound->known = true;
            } else if (now != bound->identity) {
                const bool sameFile =
                    now.device == bound->identity.device && now.file == bound->identity.file;
                throw OpenError(BASS_ERROR_FILEOPEN,
                                sameFile ? "the file changed size while it was read"
                                         : "another file was put in its place while it was read");
            }
        };
        check();
        std::unique_ptr<stepchart::engine::Decoder> decoder = open();
        check();
        return decoder;
    };
}

std::string pathArgument(int32_t mem, const void *file, uint64_t offset, uint64_t length) {
    // Only whole files by name: the program never passes memory or a slice.
    if (mem || offset != 0 || length != 0 || file == nullptr)
        throw Failure{BASS_ERROR_ILLPARAM};
    return static_cast<const char *>(file);
}

// Folds a tempo into [min, max] by octaves when the caller gives a range.
double foldIntoRange(double bpm, uint32_t minMaxBpm) {
    const double low = minMaxBpm & 0xFFFFu;
    const double high = minMaxBpm >> 16;
    if (bpm <= 0.0 || low <= 0.0 || high < low)
        return bpm;
    while (bpm > high && bpm / 2.0 >= low)
        bpm /= 2.0;
    while (bpm < low && bpm * 2.0 <= high)
        bpm *= 2.0;
    return bpm;
}

int64_t frameAtSeconds(const Channel &channel, double seconds) {
    return stepchart::engine::frameAtSeconds(seconds, channel.rate(), channel.length());
}

// Feeds the detector frames [first, last) of a source read in order.
template <typename Source>
void feedDetector(stepchart::TempoDetector &detector, Source &source, int channels, int64_t first,
                  int64_t last) {
    const int64_t blockFrames = stepchart::engine::framesPerBlock(channels);
    std::vector<int16_t> block(static_cast<size_t>(blockFrames * channels));
    for (int64_t at = first; at < last;) {
        const int64_t got = source.read(block.data(), std::min(blockFrames, last - at));
        if (got <= 0)
            break;
        detector.addFrames(
            std::span<const int16_t>(block.data(), static_cast<size_t>(got * channels)), channels);
        at += got;
    }
}

double detectTempo(OpenChannel &open, double startSec, double endSec) {
    Channel &channel = *open.channel;
    const int64_t first = frameAtSeconds(channel, startSec);
    const int64_t last = std::max(first, frameAtSeconds(channel, endSec));
    // The whole song, when its frames were counted at open, was heard then.
    if (first == 0 && last == channel.length() && open.heard) {
        const std::unique_ptr<stepchart::TempoDetector> heard = std::move(open.heard);
        const double bpm = heard->finish();
        return std::isfinite(bpm) && bpm > 0.0 ? bpm : 0.0;
    }
    // A format with a cheaper rendering of the same timing is listened to
    // through it, and the channel is left alone.
    std::unique_ptr<stepchart::engine::Decoder> preview;
    try {
        preview = channel.openPreview();
    } catch (const OpenError &) {
        preview.reset(); // the file went away: the channel itself still reads
    }
    stepchart::TempoDetector detector(channel.rate());
    if (preview) {
        if (preview->seek(first))
            feedDetector(detector, *preview, preview->channels(), first, last);
    } else {
        const int64_t saved = channel.position();
        channel.setPosition(first);
        feedDetector(detector, channel, channel.channels(), first, last);
        channel.setPosition(saved);
    }
    const double bpm = detector.finish();
    return std::isfinite(bpm) && bpm > 0.0 ? bpm : 0.0;
}

} // namespace

extern "C" {

int32_t BASS_Init(int32_t device, uint32_t freq, uint32_t flags, void *win, const void *clsid) {
    (void)flags;
    (void)win;
    (void)clsid;
    return guarded<int32_t>(0, [&] {
        Library &lib = library();
        std::lock_guard lock(lib.mutex);
        // -1 default device, 0 no sound, 1 the first device: all the same to
        // an engine that only decodes.
        if (device < -1 || device > 1 || freq < kMinRate || freq > kMaxRate)
            throw Failure{BASS_ERROR_ILLPARAM};
        if (lib.started)
            throw Failure{BASS_ERROR_ALREADY};
        lib.started = true;
        return 1;
    });
}

int32_t BASS_Free(void) {
    return guarded<int32_t>(0, [&] {
        Library &lib = library();
        std::lock_guard lock(lib.mutex);
        requireStarted(lib);
        lib.channels.clear();
        lib.started = false;
        return 1;
    });
}

int32_t BASS_ErrorGetCode(void) { return lastError; }

const char *BASS_ErrorGetReason(void) { return lastReason.c_str(); }

uint32_t BASS_StreamCreateFile(int32_t mem, const void *file, uint64_t offset, uint64_t length,
                               uint32_t flags) {
    (void)flags;
    return guarded<uint32_t>(0, [&] {
        Library &lib = library();
        std::lock_guard lock(lib.mutex);
        requireStarted(lib);
        const std::string path = pathArgument(mem, file, offset, length);
        return addChannel(lib,
                          sameFile(path, [path] { return stepchart::engine::openStream(path); }));
    });
}

uint32_t BASS_MusicLoad(int32_t mem, const void *file, uint64_t offset, uint32_t length,
                        uint32_t flags, uint32_t freq) {
    (void)flags;
    return guarded<uint32_t>(0, [&] {
        Library &lib = library();
        std::lock_guard lock(lib.mutex);
        requireStarted(lib);
        const std::string path = pathArgument(mem, file, offset, length);
        if (freq == 0)
            freq = kDefaultModuleRate;
        if (freq < kMinRate || freq > kMaxRate)
            throw Failure{BASS_ERROR_ILLPARAM};
        const int rate = static_cast<int>(freq);
        return addChannel(lib, sameFile(path, [path, rate] {
                              return stepchart::engine::openModule(path, rate);
                          }));
    });
}

uint64_t BASS_ChannelGetLength(uint32_t handle, uint32_t mode) {
    return onChannel<uint64_t>(handle, BASS_FAIL64, [&](const Channel &channel) {
        if (mode != BASS_POS_BYTE)
            throw Failure{BASS_ERROR_ILLPARAM};
        return static_cast<uint64_t>(channel.length() * channel.bytesPerFrame());
    });
}

double BASS_ChannelBytes2Seconds(uint32_t handle, uint64_t pos) {
    return onChannel<double>(handle, -1.0, [&](const Channel &channel) {
        // pos / (bytes per second): frames / rate for whole frames.
        return static_cast<double>(pos) /
               static_cast<double>(channel.bytesPerFrame() * channel.rate());
    });
}

uint64_t BASS_ChannelSeconds2Bytes(uint32_t handle, double pos) {
    return onChannel<uint64_t>(handle, BASS_FAIL64, [&](const Channel &channel) {
        if (!(pos >= 0.0))
            throw Failure{BASS_ERROR_ILLPARAM};
        // Rounds down to a whole frame.
        const double frames = std::floor(pos * channel.rate());
        if (frames >= 0x1p62 / static_cast<double>(channel.bytesPerFrame()))
            throw Failure{BASS_ERROR_ILLPARAM};
        return static_cast<uint64_t>(frames) * static_cast<uint64_t>(channel.bytesPerFrame());
    });
}

int32_t BASS_ChannelSetPosition(uint32_t handle, uint64_t pos, uint32_t mode) {
    return onChannel<int32_t>(handle, 0, [&](Channel &channel) {
        if (mode != BASS_POS_BYTE)
            throw Failure{BASS_ERROR_ILLPARAM};
        const uint64_t frame = pos / static_cast<uint64_t>(channel.bytesPerFrame());
        if (frame >= static_cast<uint64_t>(channel.length()))
            throw Failure{BASS_ERROR_POSITION};
        channel.setPosition(static_cast<int64_t>(frame));
        return 1;
    });
}

uint64_t BASS_ChannelGetPosition(uint32_t handle, uint32_t mode) {
    return onChannel<uint64_t>(handle, BASS_FAIL64, [&](const Channel &channel) {
        if (mode != BASS_POS_BYTE)
            throw Failure{BASS_ERROR_ILLPARAM};
        return static_cast<uint64_t>(channel.position() * channel.bytesPerFrame());
    });
}

uint32_t BASS_ChannelGetLevel(uint32_t handle) {
    return onChannel<uint32_t>(handle, BASS_FAIL32, [&](Channel &channel) {
        if (channel.position() >= channel.length())
            throw Failure{BASS_ERROR_ENDED};
        return channel.level();
    });
}

uint32_t BASS_ChannelGetData(uint32_t handle, void *buffer, uint32_t length) {
    return onChannel<uint32_t>(handle, BASS_FAIL32, [&](Channel &channel) {
        if (buffer == nullptr)
            throw Failure{BASS_ERROR_ILLPARAM};
        if (channel.position() >= channel.length())
            throw Failure{BASS_ERROR_ENDED};
        // Through a block of our own: the caller's buffer need not be
        // aligned for 16-bit samples.
        const int64_t blockFrames = stepchart::engine::framesPerBlock(channel.channels());
        std::vector<int16_t> block(static_cast<size_t>(blockFrames * channel.channels()));
        unsigned char *out = static_cast<unsigned char *>(buffer);
        int64_t frames = length / channel.bytesPerFrame();
        uint32_t written = 0;
        while (frames > 0) {
            const int64_t got = channel.read(block.data(), std::min(blockFrames, frames));
            if (got <= 0)
                break;
            const size_t bytes = static_cast<size_t>(got * channel.bytesPerFrame());
            std::memcpy(out + written, block.data(), bytes);
            written += static_cast<uint32_t>(bytes);
            frames -= got;
        }
        return written;
    });
}

const char *BASS_ChannelGetNotes(uint32_t handle) {
    static const char none[] = "";
    return guarded<const char *>(none, [&] {
        Library &lib = library();
        std::lock_guard lock(lib.mutex);
        OpenChannel &open = channelFor(lib, handle);
        gatherNotes(open);
        open.handed = std::exchange(open.notes, std::string());
        return open.handed.c_str();
    });
}

float BASS_FX_BPM_DecodeGet(uint32_t chan, double startSec, double endSec, uint32_t minMaxBpm,
                            uint32_t flags, void *proc) {
    // Flags are accepted as passed: detection runs in this call and the
    // channel is never freed. No progress callback is ever made.
    (void)flags;
    (void)proc;
    return guarded<float>(0.0f, [&] {
        Library &lib = library();
        std::lock_guard lock(lib.mutex);
        OpenChannel &open = channelFor(lib, chan);
        if (std::isnan(startSec) || std::isnan(endSec) || startSec < 0.0 || endSec < startSec)
            throw Failure{BASS_ERROR_ILLPARAM};
        struct Gather {
            OpenChannel &open;
            ~Gather() { gatherNotes(open); }
        } gather{open};
        const double bpm = foldIntoRange(detectTempo(open, startSec, endSec), minMaxBpm);
        return static_cast<float>(bpm);
    });
}

} // extern "C"
