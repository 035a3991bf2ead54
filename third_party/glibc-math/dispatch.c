/* The public names of the glibc libm functions linked into the Windows exe,
   each choosing its variant as glibc's IFUNC selectors do on x86_64
   (sysdeps/x86_64/fpu/multiarch/ifunc-avx-fma4.h and ifunc-fma.h): FMA with
   AVX2, then FMA4, else SSE2. glibc's AVX variants are its SSE2 code in VEX
   encoding, so they compute the same. */
#include <cpuid.h>
#include <math.h>
#include <stdint.h>

enum { SSE2, FMA, FMA4 };

static int avx_usable (unsigned ecx1)
{
  unsigned lo, hi;
  if (!(ecx1 & bit_OSXSAVE) || !(ecx1 & bit_AVX))
    return 0;
  __asm__ ("xgetbv" : "=a" (lo), "=d" (hi) : "c" (0));
  return (lo & 6) == 6; /* the OS saves XMM and YMM state */
}

static int detect (void)
{
  unsigned a, b, c, d, ecx1;
  if (!__get_cpuid (1, &a, &b, &ecx1, &d) || !avx_usable (ecx1))
    return SSE2;
  unsigned ebx7 = 0;
  if (__get_cpuid_count (7, 0, &a, &ebx7, &c, &d) && (ecx1 & bit_FMA) && (ebx7 & bit_AVX2))
    return FMA;
  if (__get_cpuid (0x80000001, &a, &b, &c, &d) && (c & bit_FMA4))
    return FMA4;
  return SSE2;
}

/* -DGLIBC_MATH_VARIANT=0 (SSE2), 1 (FMA) or 2 (FMA4) pins one, for comparing
   each with glibc's. */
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

#define DOUBLE1(name, sse2, fma, fma4) \
  double sse2 (double), fma (double), fma4 (double); \
  double name (double x) { int v = cpu (); return v == FMA ? fma (x) : v == FMA4 ? fma4 (x) : sse2 (x); }
#define DOUBLE1_FMA(name, sse2, fma) \
  double sse2 (double), fma (double); \
  double name (double x) { return cpu () == FMA ? fma (x) : sse2 (x); }
#define FLOAT1_FMA(name, sse2, fma) \
  float sse2 (float), fma (float); \
  float name (float x) { return cpu () == FMA ? fma (x) : sse2 (x); }
#define ONLY1(type, name, impl) \
  type impl (type); \
  type name (type x) { return impl (x); }

DOUBLE1 (sin, __sin_sse2, __sin_fma, __sin_fma4)
DOUBLE1 (cos, __cos_sse2, __cos_fma, __cos_fma4)
DOUBLE1 (atan, __atan_sse2, __atan_fma, __atan_fma4)
DOUBLE1 (tan, __tan_sse2, __tan_fma, __tan_fma4)
DOUBLE1 (exp, __ieee754_exp_sse2, __ieee754_exp_fma, __ieee754_exp_fma4)
DOUBLE1 (log, __ieee754_log_sse2, __ieee754_log_fma, __ieee754_log_fma4)
DOUBLE1_FMA (log2, __log2_sse2, __log2_fma)
ONLY1 (double, exp2, __exp2_glibc)
ONLY1 (double, log10, __log10_glibc)

double __ieee754_pow_sse2 (double, double), __ieee754_pow_fma (double, double),
  __ieee754_pow_fma4 (double, double);
double pow (double x, double y)
{
  int v = cpu ();
  return v == FMA ? __ieee754_pow_fma (x, y) : v == FMA4 ? __ieee754_pow_fma4 (x, y) : __ieee754_pow_sse2 (x, y);
}

void __sincos_sse2 (double, double *, double *), __sincos_fma (double, double *, double *),
  __sincos_fma4 (double, double *, double *);
void sincos (double x, double *s, double *c)
{
  int v = cpu ();
  if (v == FMA)
    __sincos_fma (x, s, c);
  else if (v == FMA4)
    __sincos_fma4 (x, s, c);
  else
    __sincos_sse2 (x, s, c);
}

FLOAT1_FMA (sinf, __sinf_sse2, __sinf_fma)
FLOAT1_FMA (cosf, __cosf_sse2, __cosf_fma)
FLOAT1_FMA (expf, __expf_sse2, __expf_fma)
FLOAT1_FMA (logf, __logf_sse2, __logf_fma)
ONLY1 (float, acosf, __acosf_glibc)
ONLY1 (float, log10f, __log10f_glibc)
ONLY1 (float, sinhf, __sinhf_glibc)
ONLY1 (float, tanf, __tanf_glibc)

/* hypot has no variants. _hypot is the C runtime's name for it, which
   mingw-w64's hypot, hypotf and cabs call; cabs and cabsf are hypot of the
   parts, as in glibc (math/s_cabs_template.c). */
double __hypot_glibc (double, double);
float __hypotf_glibc (float, float);
double hypot (double x, double y) { return __hypot_glibc (x, y); }
double _hypot (double x, double y) { return __hypot_glibc (x, y); }
float hypotf (float x, float y) { return __hypotf_glibc (x, y); }
double cabs (double _Complex z) { return __hypot_glibc (__real__ z, __imag__ z); }
float cabsf (float _Complex z) { return __hypotf_glibc (__real__ z, __imag__ z); }

float __powf_sse2 (float, float), __powf_fma (float, float);
float powf (float x, float y) { return cpu () == FMA ? __powf_fma (x, y) : __powf_sse2 (x, y); }

void __sincosf_sse2 (float, float *, float *), __sincosf_fma (float, float *, float *);
void sincosf (float x, float *s, float *c)
{
  if (cpu () == FMA)
    __sincosf_fma (x, s, c);
  else
    __sincosf_sse2 (x, s, c);
}
