// libopenmpt for tracker modules. A module has no samples of its own: it is
// rendered, in stereo at the asked rate. Its length is libopenmpt's
// duration (loops detected, played once), and the channel cuts or pads the
// rendering to it. libopenmpt's own seek lands on a row, so an exact frame
// is reached by rendering forward, from the start when the target is behind.
#include "audio/engine/decoder.h"

#include "audio/bass.h"

#include <libopenmpt/libopenmpt.hpp>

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
    OpenmptDecoder(const std::string &path, int rate) : path_(path)
    {
        channels_ = 2;
        rate_ = rate;
        load();
        const double seconds = module_->get_duration_seconds();
        double frames = 0.0;
        if (std::isfinite(seconds) && seconds > 0.0)
            frames = std::round(std::min(seconds, kMaxModuleSeconds) * rate);
        stated_.frames = static_cast<int64_t>(frames);
        stated_.trusted = true;
        floats_.resize(static_cast<size_t>(kBlockFrames) * 2);
    }

    StatedLength statedLength() const override { return stated_; }

protected:
    int64_t readFrames(int16_t *out, int64_t frames) override
    {
        int64_t done = 0;
        while (done < frames) {
            const int64_t want = std::min<int64_t>(kBlockFrames, frames - done);
            const size_t got = module_->read_interleaved_stereo(
                rate_, static_cast<size_t>(want), floats_.data());
            if (got == 0)
                break;
            floatToShort(floats_.data(), out + done * 2, static_cast<int64_t>(got) * 2);
            done += static_cast<int64_t>(got);
        }
        return done;
    }

    bool seekFrames(int64_t frame) override
    {
        // Only reached for a target behind us: start over from a fresh
        // module, which renders exactly as the first time.
        load();
        position_ = 0;
        return skipFrames(frame) == frame;
    }

    bool forwardIsCheaper(int64_t) const override { return true; }

private:
    void load()
    {
        std::ifstream file(path_, std::ios::binary);
        if (!file)
            throw OpenError(BASS_ERROR_FILEOPEN, "cannot open " + path_);
        try {
            // Rendered as float and converted here: no dither, so the same
            // frame renders the same on every pass.
            module_ = std::make_unique<openmpt::module>(file, log_);
        } catch (const openmpt::exception &) {
            throw OpenError(BASS_ERROR_FILEFORM, "not a module: " + path_);
        }
        module_->set_repeat_count(0);
    }

    static constexpr int64_t kBlockFrames = 4096;
    std::string path_;
    NullBuffer nullBuffer_;
    std::ostream log_{&nullBuffer_};
    std::unique_ptr<openmpt::module> module_;
    StatedLength stated_;
    std::vector<float> floats_;
};

} // namespace

std::unique_ptr<Decoder> openOpenmpt(const std::string &path, int rate)
{
    return std::make_unique<OpenmptDecoder>(path, rate);
}

} // namespace stepchart::engine
