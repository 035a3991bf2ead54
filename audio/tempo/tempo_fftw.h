// FFTW helpers for the tempo detector's FFTs (single precision): owning
// buffers from FFTW's aligned allocator, and plans made and destroyed under
// one lock.
#pragma once

#include <fftw3.h>

#include <cstddef>
#include <mutex>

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

// FFTW's planner (making and destroying plans) is not thread-safe, while
// executing a plan is. Every plan of the tempo library is made and
// destroyed under this one lock, so detectors may run on any threads
// without a lock of the caller's.
inline std::mutex &fftwPlannerMutex() {
    static std::mutex mutex;
    return mutex;
}

// A real-to-complex (forward) or complex-to-real (backward) 1-D plan of
// size n on the given buffers.
class FftwPlan {
public:
    FftwPlan(int n, float *in, fftwf_complex *out) {
        const std::lock_guard lock(fftwPlannerMutex());
        plan_ = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
    }
    FftwPlan(int n, fftwf_complex *in, float *out) {
        const std::lock_guard lock(fftwPlannerMutex());
        plan_ = fftwf_plan_dft_c2r_1d(n, in, out, FFTW_ESTIMATE);
    }
    ~FftwPlan() {
        const std::lock_guard lock(fftwPlannerMutex());
        fftwf_destroy_plan(plan_);
    }
    FftwPlan(const FftwPlan &) = delete;
    FftwPlan &operator=(const FftwPlan &) = delete;
    void execute() const { fftwf_execute(plan_); }

private:
    fftwf_plan plan_;
};

} // namespace stepchart
