/* What glibc's libm sources expect of glibc's internal headers, for building
   a few of its functions with mingw-w64 (see ../README). Forced into every
   file with -include; the internal header names below only include this. */
#ifndef GLIBC_SHIM_H
#define GLIBC_SHIM_H
#include <stdint.h>
#include <errno.h>
#include <float.h>
#include <math.h>

#define attribute_hidden
#define attribute_tls_model_ie
/* Hints for branch layout only; the condition's value is unchanged. */
#define __glibc_likely(c) __builtin_expect((c), 1)
#define __glibc_unlikely(c) __builtin_expect((c), 0)
#define __always_inline __inline __attribute__((__always_inline__))
#define __set_errno(e) (errno = (e))
/* The alias macros expand to nothing, so each source defines only its own internal name. The
   public names come from the dispatch files, and an alias made here would define them a second
   time. */
#define strong_alias(name, alias)
#define weak_alias(name, alias)
#define hidden_def(name)
#define libm_hidden_def(name)
#define libm_alias_double(from, to)
#define libm_alias_float(from, to)
#define libm_alias_float_other(from, to)
#define libm_alias_double_other(from, to)
#define libm_alias_finite(from, to)
#define declare_mgen_alias(from, to)
#define versioned_symbol(lib, local, symbol, version)
#define compat_symbol(lib, local, symbol, version)
/* Zero here and from SHLIB_COMPAT leaves out the code glibc keeps for programs linked against its
   older interfaces. */
#define LIBM_SVID_COMPAT 0
#define SHLIB_COMPAT(lib, introduced, obsoleted) 0
/* The order is set, not detected: this equals __LITTLE_ENDIAN, so the sources take their
   little-endian branches. */
#define __BYTE_ORDER __ORDER_LITTLE_ENDIAN__
#define __LITTLE_ENDIAN __ORDER_LITTLE_ENDIAN__
#define __BIG_ENDIAN __ORDER_BIG_ENDIAN__
#define __FLOAT_WORD_ORDER __BYTE_ORDER
#define LITTLE_ENDI 1
/* Index of each 32-bit half of a double in memory; the high half comes second, matching lsw before
   msw in the union below. */
#define HIGH_HALF 1
#define LOW_HALF 0

/* Rounding is always to nearest in this program; these only save, set and
   restore modes and raise flags in glibc. */
#define SET_RESTORE_ROUND(mode)
#define SET_RESTORE_ROUND_NOEX(mode)
#define SET_RESTORE_ROUND_53BIT(mode)
#define SET_RESTORE_ROUNDF(mode)
/* The argument is dropped without being evaluated. */
#define math_check_force_underflow(x) ((void)0)
#define math_check_force_underflow_nonneg(x) ((void)0)
/* SSE arithmetic carries no excess precision, so there is nothing to narrow. */
#define math_narrow_eval(x) (x)

/* x86's barriers (sysdeps/x86/fpu/math-barriers.h) */
#define math_opt_barrier(x) \
  ({ __typeof (x) __x; \
     if (sizeof (x) <= sizeof (double) || __builtin_types_compatible_p (__typeof (x), _Float128)) \
       __asm ("" : "=x" (__x) : "0" (x)); \
     else __asm ("" : "=t" (__x) : "0" (x)); __x; })
/* The empty asm claims to read x, so the compiler must compute it even when the result is unused,
   and a floating-point exception it raises is not lost. Values up to the size of a double go in an
   SSE register, larger ones on the x87 stack. */
#define math_force_eval(x) \
  do { if (sizeof (x) <= sizeof (double)) __asm __volatile ("" : : "x" (x)); \
       else __asm __volatile ("" : : "f" (x)); } while (0)

/* The word access macros of math_private.h */
typedef union { double value; struct { uint32_t lsw, msw; } parts; uint64_t word; } ieee_double_shape_type;
/* The high word comes first in the arguments although it is second in memory: 1.0 gives ix0 =
   0x3ff00000 and ix1 = 0. The value is copied into the union once, so d may be an expression. */
#define EXTRACT_WORDS(ix0,ix1,d) do { ieee_double_shape_type ew_u; ew_u.value = (d); (ix0) = ew_u.parts.msw; (ix1) = ew_u.parts.lsw; } while (0)
#define GET_HIGH_WORD(i,d) do { ieee_double_shape_type gh_u; gh_u.value = (d); (i) = gh_u.parts.msw; } while (0)
#define GET_LOW_WORD(i,d) do { ieee_double_shape_type gl_u; gl_u.value = (d); (i) = gl_u.parts.lsw; } while (0)
#define EXTRACT_WORDS64(i,d) do { ieee_double_shape_type gh_u; gh_u.value = (d); (i) = gh_u.word; } while (0)
/* Takes the high word first, like EXTRACT_WORDS, and replaces d entirely. */
#define INSERT_WORDS(d,ix0,ix1) do { ieee_double_shape_type iw_u; iw_u.parts.msw = (ix0); iw_u.parts.lsw = (ix1); (d) = iw_u.value; } while (0)
#define INSERT_WORDS64(d,i) do { ieee_double_shape_type iw_u; iw_u.word = (i); (d) = iw_u.value; } while (0)
/* Reads d before writing it, so the low word survives; d must be an initialised variable. */
#define SET_HIGH_WORD(d,v) do { ieee_double_shape_type sh_u; sh_u.value = (d); sh_u.parts.msw = (v); (d) = sh_u.value; } while (0)
#define SET_LOW_WORD(d,v) do { ieee_double_shape_type sl_u; sl_u.value = (d); sl_u.parts.lsw = (v); (d) = sl_u.value; } while (0)
typedef union { float value; uint32_t word; } ieee_float_shape_type;
/* Gives the raw bits, not a conversion: 1.0f becomes 0x3f800000. */
#define GET_FLOAT_WORD(i,d) do { ieee_float_shape_type gf_u; gf_u.value = (d); (i) = gf_u.word; } while (0)
#define SET_FLOAT_WORD(d,i) do { ieee_float_shape_type sf_u; sf_u.word = (i); (d) = sf_u.value; } while (0)

/* Calls between functions go to the dispatching public names, as glibc's
   internal calls go to its IFUNC-resolved ones. */
#define __ieee754_exp exp
#define __ieee754_log log
#define __ieee754_expf expf
#define __ieee754_logf logf
/* Gets a private name, which keeps it apart from the C runtime's expm1f. */
#define __expm1f expm1f_glibc
#define __ieee754_sqrtf sqrtf
#define __ieee754_sqrt sqrt
/* The suffix keeps these helpers and tables from clashing with symbols of the same name in other
   libraries. Definitions and uses must both see the renaming, or the link fails; forcing this
   header into each file ensures that. */
#define __ieee754_rem_pio2f __ieee754_rem_pio2f_glibc
#define __kernel_rem_pio2f __kernel_rem_pio2f_glibc
#define __kernel_tanf __kernel_tanf_glibc
#define __math_oflow __math_oflow_glibc
#define __math_uflow __math_uflow_glibc
#define __math_may_uflow __math_may_uflow_glibc
#define __math_divzero __math_divzero_glibc
#define __math_invalid __math_invalid_glibc
#define __math_check_oflow __math_check_oflow_glibc
#define __math_check_uflow __math_check_uflow_glibc
#define __math_oflowf __math_oflowf_glibc
#define __math_uflowf __math_uflowf_glibc
#define __math_may_uflowf __math_may_uflowf_glibc
#define __math_divzerof __math_divzerof_glibc
#define __math_invalidf __math_invalidf_glibc
#define __branred __branred_glibc
#define __exp_data __exp_data_glibc
#define __log_data __log_data_glibc
#define __log2_data __log2_data_glibc
#define __pow_log_data __pow_log_data_glibc
#define __exp2f_data __exp2f_data_glibc
#define __logf_data __logf_data_glibc
#define __log2f_data __log2f_data_glibc
#define __powf_log2_data __powf_log2_data_glibc
#define __sincosf_table __sincosf_table_glibc
#define __inv_pio4 __inv_pio4_glibc
#define __sincostab __sincostab_glibc

/* Declared so that callers in other sources pass and receive a float. */
float expm1f_glibc (float);

/* Flipping the quiet bit puts signaling NaNs above every other value once the sign is masked off.
   Signaling 0x7f800001 becomes 0x7fc00001, above the limit; quiet 0x7fc00000 becomes 0x7f800000,
   below it; infinity becomes 0x7fc00000, equal to it and so not counted. */
static __inline int shim_issignalingf (float x)
{ uint32_t u; __builtin_memcpy (&u, &x, 4); return ((u ^ 0x00400000u) & 0x7fffffffu) > 0x7fc00000u; }
/* The same test on 64 bits, where the quiet bit is bit 51. */
static __inline int shim_issignaling (double x)
{ uint64_t u; __builtin_memcpy (&u, &x, 8); return ((u ^ 0x0008000000000000ull) & 0x7fffffffffffffffull) > 0x7ff8000000000000ull; }
#undef issignaling
/* Chooses by the argument's type because widening a float to double would quiet a signaling NaN
   before the test saw it. */
#define issignaling(x) _Generic ((x), float: shim_issignalingf, default: shim_issignaling) (x)
/* These names are already the suffixed ones, so they match what the renaming above produces. */
float __ieee754_rem_pio2f_glibc (float, float *);
int __kernel_rem_pio2f_glibc (float *, float *, int, int, int, const int32_t *);
float __kernel_tanf_glibc (float, float, int);
#endif
