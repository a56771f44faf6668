// Float to 16-bit sample conversion: scaled in double, where every float
// times 2^15 is exact, then truncated; the clamp comes first so that no
// out-of-range value reaches the integer conversion.
#include "common/sample_convert.h"

#include <cmath>

int16_t sample16_from_float(float value) {
  const double v = static_cast<double>(value) * 32768.0;
  if (std::isnan(v)) return 0;
  if (v <= INT16_MIN) return INT16_MIN;
  if (v >= INT16_MAX) return INT16_MAX;
  return static_cast<int16_t>(v);
}
