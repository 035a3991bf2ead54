#include "glibc-shim.h"
/* glibc's choices for x86_64 (sysdeps/generic/math-use-builtins-*.h and
   sysdeps/x86_64/fpu/math-use-builtins-sqrt.h): only sqrt is a builtin. */
#define USE_SQRT_BUILTIN 1
#define USE_SQRTF_BUILTIN 1
#define USE_FMA_BUILTIN 0
#define USE_FMAF_BUILTIN 0
#define USE_FMAX_BUILTIN 0
#define USE_FMAXF_BUILTIN 0
#define USE_FMIN_BUILTIN 0
#define USE_FMINF_BUILTIN 0
#define USE_FABS_BUILTIN 0
#define USE_FABSF_BUILTIN 0
