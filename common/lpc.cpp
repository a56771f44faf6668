// Reflection coefficients and the step-up (Levinson) recursion, in float
// storage with each stored value formed in double and rounded once.
#include "common/lpc.h"

#include <algorithm>
#include <cmath>

#include "common/stream_format.h"

namespace {

float reflection_by_sine(int32_t q) {
  const double scale = q >= 0 ? REFLECTION_SCALE_POS : REFLECTION_SCALE_NEG;
  return static_cast<float>(std::sin(static_cast<double>(q) / scale));
}

// The values a stream can carry (a sign and three magnitude bits), evaluated
// once: one sine per filter coefficient per block was a visible share of
// decoding.
constexpr int32_t TABLE_Q_LIMIT = 7;

}  // namespace

float reflection_from_q(int32_t q) {
  static const auto table = [] {
    struct {
      float k[2 * TABLE_Q_LIMIT + 1];
    } t{};
    for (int32_t v = -TABLE_Q_LIMIT; v <= TABLE_Q_LIMIT; ++v) t.k[v + TABLE_Q_LIMIT] = reflection_by_sine(v);
    return t;
  }();
  if (q >= -TABLE_Q_LIMIT && q <= TABLE_Q_LIMIT) return table.k[q + TABLE_Q_LIMIT];
  return reflection_by_sine(q);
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
