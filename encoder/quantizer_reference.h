// The quantizer's magnitudes by their definition, one pow call each: the
// yardstick for the estimated powers of the quantizer.
#pragma once

#include <cstdint>

// float(pow(magnitude, 0.75) * factor).
float weighted_magnitude_reference(double magnitude, double factor);

// trunc(pow(v, 0.75) + 0.4054) held at 511, 0 where that is not above 0
// (NaN included).
int32_t quantized_magnitude_reference(double v);
