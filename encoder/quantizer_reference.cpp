// The quantizer's magnitudes by their definition: one pow call per value,
// no estimate.
#include "encoder/quantizer_reference.h"

#include <cmath>

#include "encoder/quantizer.h"

float weighted_magnitude_reference(double magnitude, double factor) {
  return static_cast<float>(std::pow(magnitude, 0.75) * factor);
}

int32_t quantized_magnitude_reference(double v) {
  const double y = std::pow(v, 0.75) + static_cast<double>(QUANT_ROUNDING);
  if (y >= MAX_MAGNITUDE + 1.0) return MAX_MAGNITUDE;
  if (y > 0.0) return static_cast<int32_t>(y);
  return 0;
}
