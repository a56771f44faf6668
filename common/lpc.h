// Prediction filter coefficients: quantized reflection coefficients q in
// -7..7 mapped onto the sine scale, and the step-up recursion from
// reflection coefficients to the direct form a[0..n] (a[0] = 1). Shared by
// the decoder (synthesis filter) and the encoder (analysis filter).
#pragma once

#include <cstdint>

#include "common/stream_format.h"

// k = sin(q / scale) (scale REFLECTION_SCALE_POS or _NEG by the sign of q), the sine taken in double and rounded to float.
float reflection_from_q(int32_t q);

// Step-up recursion: k[1..order] (k[0] unused) to a[0..order], a[0] = 1.
// order is clamped to 0..MAX_FILTER_ORDER; a needs order + 1 entries.
void reflection_to_lpc(int order, const float* k, float* a);
