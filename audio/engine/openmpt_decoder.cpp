// libopenmpt for tracker modules. A module has no samples of its own: it is
// rendered, in stereo at the asked rate. Its length is libopenmpt's
// duration (loops detected, played once), and the channel cuts or pads the
// rendering to it. libopenmpt's own seek lands on a row, so an exact frame
// is reached by rendering forward; one behind, by the channel's opening the
// module again.
// Much of a rendering's cost is the interpolation of samples, so a pass
// that only listens renders the module again in mono, without interpolation
// or volume ramps: at the same rate, since libopenmpt rounds each tick to
// whole frames of the rate it renders at, and another rate would shift the
// timing.
#include "audio/engine/decoder.h"

#include "audio/bass.h"
#include "platform/platform.h"

#include <libopenmpt/libopenmpt.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <ostream>
#include <streambuf>
#include <vector>

namespace stepchart::engine {
namespace {

// A module that plays longer than this is cut here: a pattern that jumps
// around without ever repeating a state cannot make a run take hours.
constexpr double kMaxModuleSeconds = 2.0 * 3600.0;

// libopenmpt logs warnings about odd modules; they are not ours to print.
class NullBuffer final : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
};

class OpenmptDecoder final : public Decoder {
public:
    enum class Rendering { Full, Preview };

    OpenmptDecoder(const std::string &path, int rate, Rendering rendering = Rendering::Full)
        : path_(path), rendering_(rendering) {
        channels_ = rendering == Rendering::Full ? 2 : 1;
        rate_ = rate;
        load();
        const double seconds = module_->get_duration_seconds();
        double frames = 0.0;
        if (std::isfinite(seconds) && seconds > 0.0)
            frames = std::round(std::min(seconds, kMaxModuleSeconds) * rate);
        stated_.frames = static_cast<int64_t>(frames);
        stated_.trusted = true;
        block_.resize(static_cast<size_t>(kBlockFrames * channels_));
    }

    StatedLength statedLength() const override { return stated_; }

protected:
    // libopenmpt's output depends, by a rounding step here and there, on how
    // the rendering is cut into calls. So it always renders whole blocks on
    // a fixed grid from the start, and reads are served from the last block:
    // any pattern of reads and seeks then sees the same samples.
    int64_t readFrames(int16_t *out, int64_t frames) override {
        int64_t done = 0;
        while (done < frames) {
            if (blockUsed_ == blockFill_) {
                if (ended_)
                    break;
                renderBlock();
                if (blockFill_ == 0)
                    break;
            }
            const int64_t take = std::min(frames - done, blockFill_ - blockUsed_);
            std::copy_n(block_.data() + blockUsed_ * channels_, take * channels_,
                        out + done * channels_);
            blockUsed_ += take;
            done += take;
        }
        return done;
    }

    // Only reached for a target behind us (or after a failed move): the
    // channel starts over on the module opened afresh, which renders exactly
    // as the first time.
    bool seekFrames(int64_t) override { return false; }

    bool forwardIsCheaper(int64_t) const override { return true; }

public:
    std::unique_ptr<Decoder> openPreview() const override {
        return std::make_unique<OpenmptDecoder>(path_, rate_, Rendering::Preview);
    }

private:
    void renderBlock() {
        const auto frames = static_cast<size_t>(kBlockFrames);
        float *floats = floats_.take(frames * static_cast<size_t>(channels_));
        const size_t got = rendering_ == Rendering::Full
                               ? module_->read_interleaved_stereo(rate_, frames, floats)
                               : module_->read(rate_, frames, floats);
        floats_.toShort(block_.data(), got * static_cast<size_t>(channels_));
        blockFill_ = static_cast<int64_t>(got);
        blockUsed_ = 0;
        ended_ = blockFill_ < kBlockFrames;
    }

    void load() {
        std::ifstream file;
        if (!platform::openFileStream(file, path_))
            throw OpenError(BASS_ERROR_FILEOPEN, "cannot be read");
        try {
            // Rendered as float and converted here: no dither, so the same
            // frame renders the same on every pass.
            module_ = std::make_unique<openmpt::module>(file, log_);
        } catch (const openmpt::exception &) {
            throw OpenError(BASS_ERROR_FILEFORM, "not a format it reads");
        }
        module_->set_repeat_count(0);
        if (rendering_ == Rendering::Preview) {
            module_->set_render_param(openmpt::module::RENDER_INTERPOLATIONFILTER_LENGTH,
                                      kNearestSample);
            module_->set_render_param(openmpt::module::RENDER_VOLUMERAMPING_STRENGTH, 0);
        }
    }

    static constexpr int64_t kBlockFrames = 4096;
    // libopenmpt's interpolation filter length for no interpolation.
    static constexpr int kNearestSample = 1;
    std::string path_;
    Rendering rendering_;
    NullBuffer nullBuffer_;
    std::ostream log_{&nullBuffer_};
    std::unique_ptr<openmpt::module> module_;
    StatedLength stated_;
    FloatScratch floats_;
    std::vector<int16_t> block_;
    int64_t blockFill_ = 0;
    int64_t blockUsed_ = 0;
    bool ended_ = false;
};

} // namespace

std::unique_ptr<Decoder> openOpenmpt(const std::string &path, int rate) {
    return std::make_unique<OpenmptDecoder>(path, rate);
}

} // namespace stepchart::engine
