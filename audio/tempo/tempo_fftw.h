// Owning buffers from FFTW's aligned allocator, for the tempo detector's
// FFTs (single precision).
#pragma once

#include <fftw3.h>

#include <cstddef>

namespace stepchart {

struct FftwFloatBuffer {
    explicit FftwFloatBuffer(std::size_t n) : data(fftwf_alloc_real(n)) {}
    ~FftwFloatBuffer() { fftwf_free(data); }
    FftwFloatBuffer(const FftwFloatBuffer &) = delete;
    FftwFloatBuffer &operator=(const FftwFloatBuffer &) = delete;
    float *data;
};

struct FftwComplexBuffer {
    explicit FftwComplexBuffer(std::size_t n) : data(fftwf_alloc_complex(n)) {}
    ~FftwComplexBuffer() { fftwf_free(data); }
    FftwComplexBuffer(const FftwComplexBuffer &) = delete;
    FftwComplexBuffer &operator=(const FftwComplexBuffer &) = delete;
    fftwf_complex *data;
};

} // namespace stepchart
