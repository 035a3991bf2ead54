/* The public names of the glibc libm functions in sources-ffmpeg, choosing
   their variants as dispatch.c does (glibc's ifunc-avx-fma4.h for atan2,
   ifunc-fma4.h for asin and acos, ifunc-fma.h for expm1, exp2f and log2f).
   acos, asin, cosh, sinh and tanh are only reached by libavutil's
   expression evaluator (option strings), not by decoding. */
#include <cpuid.h>

enum { SSE2, FMA, FMA4 };

/* The same test as dispatch.c's, kept apart: that file's choice is static
   there. */
static int detect (void)
{
  unsigned a, b, c, d, ecx1, lo, hi, ebx7 = 0;
  if (!__get_cpuid (1, &a, &b, &ecx1, &d) || !(ecx1 & bit_OSXSAVE) || !(ecx1 & bit_AVX))
    return SSE2;
  __asm__ ("xgetbv" : "=a" (lo), "=d" (hi) : "c" (0));
  if ((lo & 6) != 6)
    return SSE2;
  if (__get_cpuid_count (7, 0, &a, &ebx7, &c, &d) && (ecx1 & bit_FMA) && (ebx7 & bit_AVX2))
    return FMA;
  if (__get_cpuid (0x80000001, &a, &b, &c, &d) && (c & bit_FMA4))
    return FMA4;
  return SSE2;
}

#ifndef GLIBC_MATH_VARIANT
#define GLIBC_MATH_VARIANT -1
#endif
static int variant = GLIBC_MATH_VARIANT;

static inline int cpu (void)
{
  if (__builtin_expect (variant < 0, 0))
    variant = detect ();
  return variant;
}

double __ieee754_atan2_sse2 (double, double), __ieee754_atan2_fma (double, double),
  __ieee754_atan2_fma4 (double, double);
double atan2 (double y, double x)
{
  int v = cpu ();
  return v == FMA ? __ieee754_atan2_fma (y, x) : v == FMA4 ? __ieee754_atan2_fma4 (y, x)
                                                           : __ieee754_atan2_sse2 (y, x);
}

#define DOUBLE1(name, sse2, fma, fma4) \
  double sse2 (double), fma (double), fma4 (double); \
  double name (double x) { int v = cpu (); return v == FMA ? fma (x) : v == FMA4 ? fma4 (x) : sse2 (x); }
DOUBLE1 (asin, __ieee754_asin_sse2, __ieee754_asin_fma, __ieee754_asin_fma4)
DOUBLE1 (acos, __ieee754_acos_sse2, __ieee754_acos_fma, __ieee754_acos_fma4)

double __expm1_sse2 (double), __expm1_fma (double);
double expm1 (double x) { return cpu () == FMA ? __expm1_fma (x) : __expm1_sse2 (x); }

float __exp2f_sse2 (float), __exp2f_fma (float);
float exp2f (float x) { return cpu () == FMA ? __exp2f_fma (x) : __exp2f_sse2 (x); }

float __log2f_sse2 (float), __log2f_fma (float);
float log2f (float x) { return cpu () == FMA ? __log2f_fma (x) : __log2f_sse2 (x); }

double __cbrt_glibc (double), __cosh_glibc (double), __sinh_glibc (double), __tanh_glibc (double);
float __cbrtf_glibc (float), __atanf_glibc (float), __atan2f_glibc (float, float);
double cbrt (double x) { return __cbrt_glibc (x); }
double cosh (double x) { return __cosh_glibc (x); }
double sinh (double x) { return __sinh_glibc (x); }
double tanh (double x) { return __tanh_glibc (x); }
float cbrtf (float x) { return __cbrtf_glibc (x); }
float atanf (float x) { return __atanf_glibc (x); }
float atan2f (float y, float x) { return __atan2f_glibc (y, x); }
