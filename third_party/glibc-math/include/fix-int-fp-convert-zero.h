/*
 * Brings in the shim and turns off the workaround for converting integer zero.
 */
#include "glibc-shim.h"
#define FIX_INT_FP_CONVERT_ZERO 0
