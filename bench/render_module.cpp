// Renders a tracker module to a 16-bit stereo 44.1 kHz WAV with libopenmpt,
// so that bench/throughput can make long music files from a module without
// a player program.
#include <libopenmpt/libopenmpt.hpp>
#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: render_module MODULE OUT.wav SECONDS\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    std::ostream silent(nullptr);
    openmpt::module module(file, silent);
    SF_INFO info{};
    info.channels = 2;
    info.samplerate = 44100;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *out = sf_open(argv[2], SFM_WRITE, &info);
    if (!out)
        return 1;
    long long left = static_cast<long long>(std::atof(argv[3]) * 44100);
    std::vector<int16_t> buffer(8192);
    while (left > 0) {
        const size_t got = module.read_interleaved_stereo(
            44100, static_cast<size_t>(left < 4096 ? left : 4096), buffer.data());
        if (got == 0)
            break;
        sf_writef_short(out, buffer.data(), static_cast<sf_count_t>(got));
        left -= static_cast<long long>(got);
    }
    sf_close(out);
    return 0;
}
