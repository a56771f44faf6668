// Prediction filter analysis: autocorrelation of the upper spectrum, lag
// window, Levinson-Durbin, reflection quantization, field writing and the
// all-zero analysis filter. Sums run in long double; stored values are
// floats.
#include "encoder/prediction_filter.h"

#include <algorithm>
#include <cmath>

#include "common/band_table.h"
#include "common/lpc.h"
#include "common/stream_format.h"

namespace {

struct FilterRegion {
  int filter_first;    // first bin of FILTER_FIRST_BAND (59)
  int analysis_first;  // first bin of FILTER_ANALYSIS_FIRST_BAND (126)
  int end;             // one past the last bin of band 24 (1024)
};

// Region bounds from the band table, computed once. Building the tables here
// keeps the stage independent of the start-up order; the rebuild yields the
// same values.
const FilterRegion& filter_region() {
  static const FilterRegion region = [] {
    build_band_table();
    build_lag_window();
    const int last = BAND_COUNT - 1;
    return FilterRegion{band_first_bin(FILTER_FIRST_BAND), band_first_bin(FILTER_ANALYSIS_FIRST_BAND),
                        band_first_bin(last) + band_bin_count(last)};
  }();
  return region;
}

}  // namespace

void spectral_autocorrelation(const float* x, int n, float r[FILTER_COEFFICIENT_COUNT]) {
  for (int i = 0; i <= MAX_FILTER_ORDER; ++i) {
    long double acc = 0.0L;
    for (int j = 0; j + i < n; ++j) {
      acc += static_cast<long double>(x[j]) * static_cast<long double>(x[j + i]);
    }
    r[i] = static_cast<float>(acc);
  }
}

void apply_lag_window(float r[FILTER_COEFFICIENT_COUNT]) {
  filter_region();
  for (int i = 0; i <= MAX_FILTER_ORDER; ++i) {
    r[i] = static_cast<float>(static_cast<double>(r[i]) * static_cast<double>(lag_window[i]));
  }
}

double levinson_durbin(const float r[FILTER_COEFFICIENT_COUNT], float k[FILTER_COEFFICIENT_COUNT]) {
  for (int m = 0; m <= MAX_FILTER_ORDER; ++m) k[m] = 0.0f;
  const long double r0 = r[0];
  // Covers r[0] = 0 (a silent region) and, out of contract, negative or
  // non-finite r[0].
  if (!(r0 > 0.0L) || !std::isfinite(r0)) return 0.0;

  // Rounded to float: k[i] and the predictor p[] after every update. In long
  // double: the sum behind t, t itself, t / err, each updated p value before
  // its rounding, err and the gain.
  float p[FILTER_COEFFICIENT_COUNT] = {};
  long double err = r0;
  for (int i = 1; i <= MAX_FILTER_ORDER; ++i) {
    long double acc = r[i];
    for (int j = 1; j < i; ++j) acc += static_cast<long double>(p[j]) * static_cast<long double>(r[i - j]);
    const long double t = -acc;
    const long double quotient = t / err;
    // A coefficient of +-1 or beyond (or NaN) marks a perfectly predictable
    // or degenerate region: err would reach 0 or below and the next step
    // divide by it. Such a region gets no filter. The test runs before the
    // narrowing so that no huge value is converted.
    if (!(std::fabs(quotient) < 1.0L)) {
      for (int m = 0; m <= MAX_FILTER_ORDER; ++m) k[m] = 0.0f;
      return 0.0;
    }
    const float ki = static_cast<float>(quotient);
    if (!(std::fabs(ki) < 1.0f)) {  // rounded up to +-1
      for (int m = 0; m <= MAX_FILTER_ORDER; ++m) k[m] = 0.0f;
      return 0.0;
    }
    k[i] = ki;
    const long double kl = ki;
    // p[j] += k * p[i - j] for j = 1..i - 1 from the old values, pairwise
    // from both ends. The middle element of an odd count is p + k * p,
    // which is exactly p * (1 + k) rounded once, as in the plain form.
    for (int j = 1, h = i - 1; j < h; ++j, --h) {
      const long double pj = p[j];
      const long double ph = p[h];
      p[j] = static_cast<float>(pj + kl * ph);
      p[h] = static_cast<float>(ph + kl * pj);
    }
    if (i % 2 == 0) {
      const long double pm = p[i / 2];
      p[i / 2] = static_cast<float>(pm + kl * pm);
    }
    p[i] = ki;
    err = err * (1.0L - kl * kl);
  }
  // err stays positive: every |k| < 1 and 16 factors of at least 2^-23 keep
  // it far above the long double range's bottom.
  return static_cast<double>(r0 / err);
}

bool prediction_gain_sufficient(double gain) { return gain > static_cast<double>(PREDICTION_GAIN_MIN); }

void quantize_reflection(const float k[FILTER_COEFFICIENT_COUNT], int32_t q[FILTER_COEFFICIENT_COUNT],
                         float k_prime[FILTER_COEFFICIENT_COUNT]) {
  q[0] = 0;
  k_prime[0] = 0.0f;
  for (int m = 1; m <= MAX_FILTER_ORDER; ++m) {
    int32_t value = 0;
    if (!std::isnan(k[m])) {
      // asin's domain is -1..1; the recursion never gives more, the clamp
      // keeps out-of-contract input defined.
      const double km = std::clamp(static_cast<double>(k[m]), -1.0, 1.0);
      const double scale = k[m] >= 0.0f ? REFLECTION_SCALE_POS : REFLECTION_SCALE_NEG;
      // Both scales lie just below 15/pi and 17/pi, so even k = +-1 gives
      // +-7.9999998 before truncation: q always fits the 3-bit field.
      value = static_cast<int32_t>(std::trunc(std::asin(km) * scale + 0.5));
    }
    q[m] = value;
    k_prime[m] = reflection_from_q(value);
  }
}

int effective_filter_order(const float k_prime[FILTER_COEFFICIENT_COUNT]) {
  for (int m = MAX_FILTER_ORDER; m >= 1; --m) {
    if (std::fabs(k_prime[m]) >= REFLECTION_KEEP_MIN) return m;
  }
  return 0;
}

void write_prediction_filter(BitWriter* writer, int order, const int32_t* q) {
  order = std::clamp(order, 0, MAX_FILTER_ORDER);
  if (order == 0) {
    write_bits(writer, FILTER_PRESENT_BITS, 0);
    return;
  }
  write_bits(writer, FILTER_PRESENT_BITS, 1);
  write_bits(writer, FILTER_ORDER_BITS, order - 1);
  for (int m = 1; m <= order; ++m) {
    write_bits(writer, FILTER_SIGN_BITS, q[m] < 0 ? 1 : 0);
    write_bits(writer, FILTER_MAGNITUDE_BITS, q[m] < 0 ? -q[m] : q[m]);
  }
}

void apply_analysis_filter(int order, const float* a, float* x) {
  order = std::clamp(order, 0, MAX_FILTER_ORDER);
  if (order == 0) return;
  const FilterRegion& region = filter_region();
  const int s = region.filter_first;
  // Copy of the unfiltered region: every sum reads only input values, so
  // the bins can be overwritten in any order.
  float o[BLOCK_LENGTH];
  for (int j = s; j < region.end; ++j) o[j] = x[j];
  for (int j = s + 1; j < region.end; ++j) {
    const int taps = std::min(order, j - s);
    long double acc = o[j];
    for (int m = 1; m <= taps; ++m) acc += static_cast<long double>(a[m]) * static_cast<long double>(o[j - m]);
    x[j] = static_cast<float>(acc);
  }
}

int encode_prediction_filter(BitWriter* writer, float* x, int32_t* q_out) {
  const FilterRegion& region = filter_region();
  float r[FILTER_COEFFICIENT_COUNT];
  spectral_autocorrelation(x + region.analysis_first, region.end - region.analysis_first, r);
  apply_lag_window(r);

  float k[FILTER_COEFFICIENT_COUNT];
  const double gain = levinson_durbin(r, k);
  if (!prediction_gain_sufficient(gain)) {
    write_prediction_filter(writer, 0, nullptr);
    return 0;
  }

  int32_t q[FILTER_COEFFICIENT_COUNT];
  float k_prime[FILTER_COEFFICIENT_COUNT];
  quantize_reflection(k, q, k_prime);
  const int order = effective_filter_order(k_prime);
  write_prediction_filter(writer, order, q);
  if (q_out) {
    for (int m = 1; m <= order; ++m) q_out[m] = q[m];
  }
  if (order == 0) return 0;

  float a[FILTER_COEFFICIENT_COUNT];
  reflection_to_lpc(order, k_prime, a);
  apply_analysis_filter(order, a, x);
  return order;
}
