// Float samples (full scale 1.0) to the 16-bit samples the encoder codes:
// the one conversion that the WAVE reader applies to 32-bit float files and
// libzolvan to float input, so that both give the same stream.
#pragma once

#include <cstdint>

// value * 32768 in double, truncated toward zero and clamped to
// -32768..32767; NaN gives 0.
int16_t sample16_from_float(float value);
