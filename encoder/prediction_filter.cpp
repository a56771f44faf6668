// Prediction filter analysis: autocorrelation of the upper spectrum, lag
// window, Levinson-Durbin, reflection quantization, field writing and the
// all-zero analysis filter. Sums run in long double; stored values are
// floats.
#include "encoder/prediction_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/band_table.h"
#include "common/cpu_features.h"
#include "common/settle.h"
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

namespace {


// Lag i of the autocorrelation as defined: long double, j ascending.
float autocorrelation_lag(const float* x, int n, int i) {
  long double acc = 0.0L;
  for (int j = 0; j + i < n; ++j) acc += static_cast<long double>(x[j]) * static_cast<long double>(x[j + i]);
  return static_cast<float>(acc);
}

// Lags are estimated in two groups, each in one pass over the region.
constexpr int LAG_GROUP_SPLIT = 9;  // lags 0..8, then 9..16

// Double sums of xd[j] * xd[j + i] over j < n - i, for the lags i = first ..
// first + count - 1, in any order of addition: four interleaved partial sums
// per lag.
void lag_sums_portable(const double* xd, int n, int first, int count, double* sums_out) {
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

#if defined(__x86_64__)
// The same sums, each block of four bins loaded once for all the group's
// lags, one four-lane accumulator per lag. Requires n > first + COUNT.
template <int FIRST, int COUNT>
__attribute__((target("avx2"))) void lag_sums_avx2(const double* xd, int n, double* sums_out) {
  constexpr int LAST = FIRST + COUNT - 1;
  __m256d acc[COUNT];
#pragma GCC unroll 16
  for (int l = 0; l < COUNT; ++l) acc[l] = _mm256_setzero_pd();
  // Every lag of the group has a term at each bin j < n - LAST.
  int j = 0;
  for (; j + 4 <= n - LAST; j += 4) {
    const __m256d x = _mm256_loadu_pd(xd + j);
#pragma GCC unroll 16
    for (int l = 0; l < COUNT; ++l) acc[l] = _mm256_add_pd(acc[l], _mm256_mul_pd(x, _mm256_loadu_pd(xd + j + FIRST + l)));
  }
  alignas(32) double lanes[4];
  for (int l = 0; l < COUNT; ++l) {
    _mm256_store_pd(lanes, acc[l]);
    double tail = 0.0;
    for (int t = j; t < n - (FIRST + l); ++t) tail += xd[t] * xd[t + FIRST + l];
    sums_out[l] = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + tail;
  }
}
#endif

void lag_sums(const double* xd, int n, double sums[FILTER_COEFFICIENT_COUNT]) {
#if defined(__x86_64__)
  if (simd_kernels_enabled() && n > MAX_FILTER_ORDER + 4) {
    lag_sums_avx2<0, LAG_GROUP_SPLIT>(xd, n, sums);
    lag_sums_avx2<LAG_GROUP_SPLIT, FILTER_COEFFICIENT_COUNT - LAG_GROUP_SPLIT>(xd, n, sums + LAG_GROUP_SPLIT);
    return;
  }
#endif
  lag_sums_portable(xd, n, 0, LAG_GROUP_SPLIT, sums);
  lag_sums_portable(xd, n, LAG_GROUP_SPLIT, FILTER_COEFFICIENT_COUNT - LAG_GROUP_SPLIT, sums + LAG_GROUP_SPLIT);
}

}  // namespace

void spectral_autocorrelation(const float* x, int n, float r[FILTER_COEFFICIENT_COUNT]) {
  // Each lag is a chain of up to 1024 long double additions. Products of
  // floats are exact in double, so a double sum S' in any order lies within
  // n 2^-53 P of the exact sum, and the long double one within n 2^-64 P,
  // P = sum of |products| of the lag. Every lag's P is at most the sum of
  // squares E (|a b| <= (a^2 + b^2) / 2, each square counted at most once
  // from either side), and lag 0's estimate E' of E, a sum of n
  // non-negative terms, is at least E (1 - 2^-43). When S' -+ 2^-41 E'
  // (more than both errors, for n <= 1024) round to the same float, bit for
  // bit and not NaN, the long double sum rounds to it too; otherwise the lag
  // is summed as defined. (A zero margin means every value is a zero, and
  // S' = +0 is what the defined sum gives.)
  const bool estimable = n > MAX_FILTER_ORDER && n <= BLOCK_LENGTH;
  if (!estimable) {
    for (int i = 0; i <= MAX_FILTER_ORDER; ++i) r[i] = autocorrelation_lag(x, n, i);
    return;
  }
  double xd[BLOCK_LENGTH];
  for (int j = 0; j < n; ++j) xd[j] = static_cast<double>(x[j]);
  double estimates[FILTER_COEFFICIENT_COUNT];
  lag_sums(xd, n, estimates);
  const double margin = estimates[0] * 0x1p-41;
  for (int i = 0; i <= MAX_FILTER_ORDER; ++i) {
    const float lo = static_cast<float>(estimates[i] - margin);
    const float hi = static_cast<float>(estimates[i] + margin);
    r[i] = same_float(lo, hi) && lo == lo ? static_cast<float>(estimates[i]) : autocorrelation_lag(x, n, i);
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

namespace {

// Bin j of the analysis filter as defined: long double from o[j], m
// ascending.
inline float analysis_bin(const float* a, const float* o, int j, int taps) {
  long double acc = o[j];
  for (int m = 1; m <= taps; ++m) acc += static_cast<long double>(a[m]) * static_cast<long double>(o[j - m]);
  return static_cast<float>(acc);
}

#if defined(__x86_64__)
// Bins j .. j + 3 (all `order` taps) from their double estimates, the sums
// and sums of magnitudes of o[j] and the products a[m] o[j - m], with the
// interval test of apply_analysis_filter four lanes at a time; a lane the
// test does not settle is summed as defined.
__attribute__((target("avx2"))) inline void analysis_bins_avx2(const double* ad, const double* od, const float* a,
                                                              const float* o, int j, int order, float* x) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  __m256d sum = _mm256_loadu_pd(od + j);
  __m256d size = _mm256_andnot_pd(sign, sum);
  for (int m = 1; m <= order; ++m) {
    const __m256d product = _mm256_mul_pd(_mm256_set1_pd(ad[m]), _mm256_loadu_pd(od + j - m));
    sum = _mm256_add_pd(sum, product);
    size = _mm256_add_pd(size, _mm256_andnot_pd(sign, product));
  }
  const __m256d margin = _mm256_mul_pd(size, _mm256_set1_pd(0x1p-47));
  int settled;
  _mm_storeu_ps(x + j, settle4(sum, margin, &settled));
  if (settled != 0xF) {
    for (int k = 0; k < 4; ++k) {
      if (!(settled & (1 << k))) x[j + k] = analysis_bin(a, o, j + k, order);
    }
  }
}
#endif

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

}  // namespace

void apply_analysis_filter(int order, const float* a, float* x) {
  order = std::clamp(order, 0, MAX_FILTER_ORDER);
  if (order == 0) return;
  const FilterRegion& region = filter_region();
  const int s = region.filter_first;
  // Copy of the unfiltered region: every sum reads only input values, so
  // the bins can be overwritten in any order.
  float o[BLOCK_LENGTH];
  for (int j = s; j < region.end; ++j) o[j] = x[j];
  // The first bins have fewer taps: as defined.
  const int full = std::min(s + order, region.end);
  for (int j = s + 1; j < full; ++j) x[j] = analysis_bin(a, o, j, std::min(order, j - s));

  // Then four bins at a time from double estimates. Every term (o[j] and
  // the products of floats) is exact in double, so with at most 17 terms
  // the estimate lies within 17 2^-53 P of the exact sum and the long
  // double sum within 17 2^-64 P, P = sum of |terms|. When the estimate
  // -+ 2^-47 P round to the same float (bit for bit, not NaN), so does the
  // long double sum; otherwise the bin is summed as defined. (A zero margin
  // means every term is a zero; both sums then start from o[j] and keep its
  // zero.)
  double ad[MAX_FILTER_ORDER + 1];
  for (int m = 1; m <= order; ++m) ad[m] = static_cast<double>(a[m]);
  double od[BLOCK_LENGTH];
  for (int j = s; j < region.end; ++j) od[j] = static_cast<double>(o[j]);
#if defined(__x86_64__)
  const bool vector = simd_kernels_enabled();
#endif
  int j = full;
  for (; j + 4 <= region.end; j += 4) {
#if defined(__x86_64__)
    if (vector) {
      analysis_bins_avx2(ad, od, a, o, j, order, x);
      continue;
    }
#endif
    double sums[4];
    double sizes[4];
    analysis_estimate_portable(ad, od, j, order, sums, sizes);
    for (int k = 0; k < 4; ++k) {
      const double margin = sizes[k] * 0x1p-47;
      const float lo = static_cast<float>(sums[k] - margin);
      const float hi = static_cast<float>(sums[k] + margin);
      x[j + k] = same_float(lo, hi) && lo == lo ? static_cast<float>(sums[k]) : analysis_bin(a, o, j + k, order);
    }
  }
  for (; j < region.end; ++j) x[j] = analysis_bin(a, o, j, order);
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
