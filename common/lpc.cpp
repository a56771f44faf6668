// Reflection coefficients and the step-up (Levinson) recursion, in float
// storage with each stored value formed in double and rounded once.
#include "common/lpc.h"

#include <algorithm>
#include <cmath>

#include "common/codec_constants.h"

float reflection_from_q(int32_t q) {
  const double scale = q >= 0 ? REFLECTION_SCALE_POS : REFLECTION_SCALE_NEG;
  return static_cast<float>(std::sin(static_cast<double>(q) / scale));
}

void reflection_to_lpc(int order, const float* k, float* a) {
  order = std::clamp(order, 0, MAX_FILTER_ORDER);
  float t[MAX_FILTER_ORDER + 1];
  a[0] = 1.0f;
  for (int i = 1; i <= order; ++i) {
    // t[j] = a[j] + k[i] * a[i - j] from the old values, then copied back.
    for (int j = 1; j < i; ++j) {
      t[j] = static_cast<float>(static_cast<double>(a[j]) +
                                static_cast<double>(k[i]) * static_cast<double>(a[i - j]));
    }
    for (int j = 1; j < i; ++j) a[j] = t[j];
    a[i] = k[i];
  }
}
