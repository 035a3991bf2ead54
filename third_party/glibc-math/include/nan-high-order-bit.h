/*
 * Brings in the shim and states that a set top mantissa bit means quiet.
 */
#include "glibc-shim.h"
#define HIGH_ORDER_BIT_IS_SET_FOR_SNAN 0
