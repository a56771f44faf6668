// Prediction filter analysis: autocorrelation of the upper spectrum, lag
// window, Levinson-Durbin, reflection quantization, field writing and the
// all-zero analysis filter. Sums run in long double; stored values are
// floats.
#include "encoder/prediction_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/band_table.h"
#include "common/cpu_features.h"
#include "common/lpc.h"
#include "common/settle.h"
#include "common/stream_format.h"
#include "encoder/prediction_filter_kernels.h"

namespace {

// The filter region from the band layout.
constexpr int FILTER_FIRST_BIN = band_first_bin(FILTER_FIRST_BAND);             // 59
constexpr int ANALYSIS_FIRST_BIN = band_first_bin(FILTER_ANALYSIS_FIRST_BAND);  // 126
constexpr int REGION_END = band_first_bin(BAND_COUNT - 1) + band_bin_count(BAND_COUNT - 1);  // 1024

// Lag i of the autocorrelation as defined: long double, j ascending.
float autocorrelation_lag(const float* x, int n, int i) {
  long double acc = 0.0L;
  for (int j = 0; j + i < n; ++j) acc += static_cast<long double>(x[j]) * static_cast<long double>(x[j + i]);
  return static_cast<float>(acc);
}

// Double sums of xd[j] * xd[j + i] over j < n - i, for the lags i = first ..
// first + count - 1: four interleaved partial sums per lag.
void lag_group_sums(const double* xd, int n, int first, int count, double* sums_out) {
  for (int i = first; i < first + count; ++i) {
    const int terms = n - i;
    double sum[4] = {0.0, 0.0, 0.0, 0.0};
    int j = 0;
    for (; j + 4 <= terms; j += 4) {
      for (int k = 0; k < 4; ++k) sum[k] += xd[j + k] * xd[j + k + i];
    }
    for (; j < terms; ++j) sum[0] += xd[j] * xd[j + i];
    sums_out[i - first] = (sum[0] + sum[1]) + (sum[2] + sum[3]);
  }
}

}  // namespace

void prediction_lag_sums_portable(const double* xd, int n, double sums[FILTER_COEFFICIENT_COUNT]) {
  lag_group_sums(xd, n, 0, LAG_GROUP_SPLIT, sums);
  lag_group_sums(xd, n, LAG_GROUP_SPLIT, FILTER_COEFFICIENT_COUNT - LAG_GROUP_SPLIT, sums + LAG_GROUP_SPLIT);
}

void spectral_autocorrelation(const float* x, int n, float r[FILTER_COEFFICIENT_COUNT]) {
  // Estimates settled by AUTOCORRELATION_MARGIN (its bound:
  // prediction_filter_kernels.h), the rest summed as defined.
  const bool estimable = n > MAX_FILTER_ORDER && n <= BLOCK_LENGTH;
  if (!estimable) {
    for (int i = 0; i <= MAX_FILTER_ORDER; ++i) r[i] = autocorrelation_lag(x, n, i);
    return;
  }
  double xd[BLOCK_LENGTH];
  for (int j = 0; j < n; ++j) xd[j] = static_cast<double>(x[j]);
  double estimates[FILTER_COEFFICIENT_COUNT];
  prediction_filter_kernels().lag_sums(xd, n, estimates);
  const double margin = estimates[0] * AUTOCORRELATION_MARGIN;
  for (int i = 0; i <= MAX_FILTER_ORDER; ++i) {
    float value;
    r[i] = settle1(estimates[i], margin, &value) ? value : autocorrelation_lag(x, n, i);
  }
}

void apply_lag_window(float r[FILTER_COEFFICIENT_COUNT]) {
  const std::array<float, LAG_WINDOW_LENGTH>& window = lag_window();
  for (int i = 0; i <= MAX_FILTER_ORDER; ++i) {
    r[i] = static_cast<float>(static_cast<double>(r[i]) * static_cast<double>(window[i]));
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

float prediction_analysis_bin(const float* a, const float* o, int j, int taps) {
  long double acc = o[j];
  for (int m = 1; m <= taps; ++m) acc += static_cast<long double>(a[m]) * static_cast<long double>(o[j - m]);
  return static_cast<float>(acc);
}

namespace {

// Estimates of bins j .. j + 3 (all `order` taps): the sums and sums of
// magnitudes of o[j] and the products a[m] o[j - m].
inline void analysis_estimate_portable(const double* ad, const double* od, int j, int order, double* sums,
                                       double* sizes) {
  for (int k = 0; k < 4; ++k) {
    double sum = od[j + k];
    double size = std::fabs(sum);
    for (int m = 1; m <= order; ++m) {
      const double product = ad[m] * od[j + k - m];
      sum += product;
      size += std::fabs(product);
    }
    sums[k] = sum;
    sizes[k] = size;
  }
}

int analysis_bins_portable(const double* ad, const double* od, const float* a, const float* o, int first, int end,
                           int order, float* x) {
  int j = first;
  for (; j + 4 <= end; j += 4) {
    double sums[4];
    double sizes[4];
    analysis_estimate_portable(ad, od, j, order, sums, sizes);
    for (int k = 0; k < 4; ++k) {
      float value;
      x[j + k] = settle1(sums[k], sizes[k] * ANALYSIS_MARGIN, &value) ? value
                                                                      : prediction_analysis_bin(a, o, j + k, order);
    }
  }
  return j;
}

}  // namespace

const PredictionFilterKernels PREDICTION_FILTER_KERNELS_PORTABLE = {
    prediction_lag_sums_portable,
    analysis_bins_portable,
};

const PredictionFilterKernels& prediction_filter_kernels() {
#if defined(__x86_64__)
  // No 512-bit versions: that level runs the AVX2 ones.
  static const PredictionFilterKernels* const BY_LEVEL[SIMD_LEVEL_COUNT] = {
      &PREDICTION_FILTER_KERNELS_PORTABLE, &PREDICTION_FILTER_KERNELS_AVX2, &PREDICTION_FILTER_KERNELS_AVX2};
#else
  static const PredictionFilterKernels* const BY_LEVEL[SIMD_LEVEL_COUNT] = {
      &PREDICTION_FILTER_KERNELS_PORTABLE, &PREDICTION_FILTER_KERNELS_PORTABLE, &PREDICTION_FILTER_KERNELS_PORTABLE};
#endif
  return active_kernels(BY_LEVEL);
}

void apply_analysis_filter(int order, const float* a, float* x) {
  order = std::clamp(order, 0, MAX_FILTER_ORDER);
  if (order == 0) return;
  const int s = FILTER_FIRST_BIN;
  // Copy of the unfiltered region: every sum reads only input values, so
  // the bins can be overwritten in any order.
  float o[BLOCK_LENGTH];
  for (int j = s; j < REGION_END; ++j) o[j] = x[j];
  // The first bins have fewer taps: as defined.
  const int full = std::min(s + order, REGION_END);
  for (int j = s + 1; j < full; ++j) x[j] = prediction_analysis_bin(a, o, j, std::min(order, j - s));

  // Then four bins at a time from double estimates settled by
  // ANALYSIS_MARGIN (its bound: prediction_filter_kernels.h), the last
  // few as defined.
  double ad[MAX_FILTER_ORDER + 1];
  for (int m = 1; m <= order; ++m) ad[m] = static_cast<double>(a[m]);
  double od[BLOCK_LENGTH];
  for (int j = s; j < REGION_END; ++j) od[j] = static_cast<double>(o[j]);
  int j = prediction_filter_kernels().analysis_bins(ad, od, a, o, full, REGION_END, order, x);
  for (; j < REGION_END; ++j) x[j] = prediction_analysis_bin(a, o, j, order);
}

int encode_prediction_filter(BitWriter* writer, float* x, int32_t* q_out, double min_gain) {
  float r[FILTER_COEFFICIENT_COUNT];
  spectral_autocorrelation(x + ANALYSIS_FIRST_BIN, REGION_END - ANALYSIS_FIRST_BIN, r);
  apply_lag_window(r);

  float k[FILTER_COEFFICIENT_COUNT];
  const double gain = levinson_durbin(r, k);
  if (!(min_gain == static_cast<double>(PREDICTION_GAIN_MIN) ? prediction_gain_sufficient(gain) : gain > min_gain)) {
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
