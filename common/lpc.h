// Prediction filter coefficients: quantized reflection coefficients q in
// -7..7 mapped onto the sine scale, and the step-up recursion from
// reflection coefficients to the direct form a[0..n] (a[0] = 1). Shared by
// the decoder (synthesis filter) and the encoder (analysis filter).
#pragma once

#include <cstdint>

// Divisors of the sine scale, 15/pi for q >= 0 and 17/pi for q < 0, so that
// q = 7 and q = -7 land just inside +-1. Both are the single-precision
// quotients 15.0f / pi_f and 17.0f / pi_f (the second is one float step
// below the float nearest 17/pi); the exact bits are part of the format.
constexpr float REFLECTION_SCALE_POS = 4.774648189544678f;
constexpr float REFLECTION_SCALE_NEG = 5.4112677574157715f;

// k = sin(q / scale), the sine taken in double and rounded to float.
float reflection_from_q(int32_t q);

// Step-up recursion: k[1..order] (k[0] unused) to a[0..order], a[0] = 1.
// order is clamped to 0..MAX_FILTER_ORDER; a needs order + 1 entries.
void reflection_to_lpc(int order, const float* k, float* a);
