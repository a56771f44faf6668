// AVX2 kernels of the quantizer: the 0.75 power estimate, its interval test
// and the quantization four bins at a time, maxima and conditioning eight at
// a time; unsettled bins take the portable scalar functions, so every
// result has the portable code's exact bits.
#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "common/settle.h"
#include "encoder/quantizer.h"
#include "encoder/quantizer_kernels.h"

namespace {

constexpr double ROUNDING = QUANT_ROUNDING_DOUBLE;

// All 1024 bins, eight at a time: NaN to 0, the infinities to -+FLT_MAX
// (min and max keep every other value, signed zeros included), and the
// largest magnitude.
__attribute__((target("avx2"))) float finite_coefficients_avx2(const float* x, float* out) {
  const __m256 largest_float = _mm256_set1_ps(FLT_MAX);
  const __m256 lowest_float = _mm256_set1_ps(-FLT_MAX);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 largest = _mm256_setzero_ps();
  for (int i = 0; i < BLOCK_LENGTH; i += 8) {
    __m256 v = _mm256_loadu_ps(x + i);
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));  // NaN -> +0
    v = _mm256_max_ps(_mm256_min_ps(v, largest_float), lowest_float);
    _mm256_storeu_ps(out + i, v);
    largest = _mm256_max_ps(largest, _mm256_andnot_ps(sign, v));
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, largest);
  float result = 0.0f;
  for (float lane : lanes) result = std::max(result, lane);
  return result;
}

// The largest |x| of bins first..end - 1 (finite x), eight at a time.
__attribute__((target("avx2"))) float magnitude_maximum_avx2(const float* x, int first, int end) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 largest = _mm256_setzero_ps();
  int i = first;
  for (; i + 8 <= end; i += 8) largest = _mm256_max_ps(largest, _mm256_andnot_ps(sign, _mm256_loadu_ps(x + i)));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, largest);
  float result = 0.0f;
  for (float lane : lanes) result = std::max(result, lane);
  for (; i < end; ++i) result = std::max(result, std::fabs(x[i]));
  return result;
}

__attribute__((target("avx2"))) void band_magnitude_maxima_avx2(const float* x, const int* first, float* maxima) {
  for (int b = 0; b < BAND_COUNT; ++b) maxima[b] = magnitude_maximum_avx2(x, first[b], first[b + 1]);
}

// weighted_magnitude(largest[b], factor[b]) of four bands at a time: the
// estimate and interval test of weighted_four_avx2, lane by lane; unsettled
// lanes take the scalar function.
__attribute__((target("avx2"))) void weighted_band_maxima_avx2(const float* largest, const double* factor,
                                                               float* maxima) {
  int b = 0;
  for (; b + 4 <= BAND_COUNT; b += 4) {
    const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(largest + b));
    const __m256d root = _mm256_sqrt_pd(v);
    const __m256d z = _mm256_mul_pd(_mm256_mul_pd(root, _mm256_sqrt_pd(root)), _mm256_loadu_pd(factor + b));
    const __m256d margin = _mm256_mul_pd(z, _mm256_set1_pd(POW075_MARGIN));
    int settled;
    _mm_storeu_ps(maxima + b, settle4(z, margin, &settled));
    for (int k = 0; k < 4; ++k) {
      if (!(settled & (1 << k))) maxima[b + k] = weighted_magnitude(static_cast<double>(largest[b + k]), factor[b + k]);
    }
  }
  for (; b < BAND_COUNT; ++b) maxima[b] = weighted_magnitude(static_cast<double>(largest[b]), factor[b]);
}

// Four bins of weighted_magnitude at once, bins i..i+3: the same estimate
// and interval test; a bin whose interval does not settle its float takes
// the scalar function (and so pow).
__attribute__((target("avx2"))) inline void weighted_four_avx2(const float* x, int i, __m256d f, double factor,
                                                              float* out, double* estimates) {
  const __m256d v = _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_cvtps_pd(_mm_loadu_ps(x + i)));
  const __m256d root = _mm256_sqrt_pd(v);
  const __m256d estimate = _mm256_mul_pd(root, _mm256_sqrt_pd(root));
  _mm256_storeu_pd(estimates + i, estimate);
  const __m256d z = _mm256_mul_pd(estimate, f);
  const __m256d margin = _mm256_mul_pd(z, _mm256_set1_pd(POW075_MARGIN));
  int settled;
  _mm_storeu_ps(out + i, settle4(z, margin, &settled));
  if (settled != 0xF) {
    for (int k = 0; k < 4; ++k) {
      if (!(settled & (1 << k))) out[i + k] = weighted_magnitude(std::fabs(static_cast<double>(x[i + k])), factor);
    }
  }
}

// weighted_magnitude and its estimate for the bins first..end - 1 of a band,
// four at a time; a band of four bins or more ends with its last four bins
// (those done twice come out the same).
__attribute__((target("avx2"))) void weighted_magnitudes_avx2(const float* x, int first, int end, double factor,
                                                              float* out, double* estimates) {
  const __m256d f = _mm256_set1_pd(factor);
  int i = first;
  for (; i + 4 <= end; i += 4) weighted_four_avx2(x, i, f, factor, out, estimates);
  if (i < end && end - first >= 4) {
    weighted_four_avx2(x, end - 4, f, factor, out, estimates);
    i = end;
  }
  for (; i < end; ++i) {
    estimates[i] = pow075_estimate(std::fabs(static_cast<double>(x[i])));
    out[i] = weighted_magnitude(std::fabs(static_cast<double>(x[i])), factor);
  }
}

// Four 64-bit lane masks (all ones or zero) as four 32-bit lane masks.
__attribute__((target("avx2"))) inline __m128i narrow_mask(__m256d mask) {
  const __m256i low_halves = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(mask), _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
  return _mm256_castsi256_si128(low_halves);
}

// Settles four quantized magnitudes from estimates of pow(v, 0.75) + the
// rounding offset (v = scale |x|): a lane is saturated when lo >= 512, and
// settled below when hi < 512, lo > 0 and both truncate alike; other lanes
// take the scalar function. Stores the magnitudes and signs of bins
// i..i+3 and returns the running lane maxima.
__attribute__((target("avx2"))) inline __m128i settle_quantized_avx2(__m256d estimate, const float* x, int i,
                                                                     double scale, int32_t* magnitude_out,
                                                                     int32_t* sign_out, __m128i largest) {
  const __m256d margin = _mm256_mul_pd(_mm256_add_pd(estimate, _mm256_set1_pd(1.0)), _mm256_set1_pd(POW075_MARGIN));
  const __m256d lo = _mm256_sub_pd(estimate, margin);
  const __m256d hi = _mm256_add_pd(estimate, margin);
  const __m256d limit = _mm256_set1_pd(MAX_MAGNITUDE + 1.0);
  const __m128i saturated = narrow_mask(_mm256_cmp_pd(lo, limit, _CMP_GE_OQ));
  const __m128i below = narrow_mask(
      _mm256_and_pd(_mm256_cmp_pd(hi, limit, _CMP_LT_OQ), _mm256_cmp_pd(lo, _mm256_setzero_pd(), _CMP_GT_OQ)));
  const __m128i truncated_lo = _mm256_cvttpd_epi32(lo);
  const __m128i settled_below = _mm_and_si128(below, _mm_cmpeq_epi32(truncated_lo, _mm256_cvttpd_epi32(hi)));
  __m128i m = _mm_or_si128(_mm_and_si128(saturated, _mm_set1_epi32(MAX_MAGNITUDE)),
                           _mm_and_si128(settled_below, truncated_lo));
  const int settled = _mm_movemask_ps(_mm_castsi128_ps(_mm_or_si128(saturated, settled_below)));
  if (settled != 0xF) {
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), m);
    for (int k = 0; k < 4; ++k) {
      if (!(settled & (1 << k))) lanes[k] = quantized_magnitude(scale * std::fabs(static_cast<double>(x[i + k])));
    }
    m = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(magnitude_out + i), m);
  // sign: +1 for x >= 0, else -1 (NaN included): the "not >=" mask or 1.
  const __m128i negative = _mm_castps_si128(_mm_cmpnge_ps(_mm_loadu_ps(x + i), _mm_setzero_ps()));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sign_out + i), _mm_or_si128(negative, _mm_set1_epi32(1)));
  return _mm_max_epi32(largest, m);
}

// The band's largest magnitude from the lane maxima, after the scalar
// function has quantized the bins from i to end.
__attribute__((target("avx2"))) inline int32_t finish_band_avx2(__m128i largest, const float* x, int i, int end,
                                                                double scale, int32_t* magnitude_out,
                                                                int32_t* sign_out) {
  alignas(16) int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), largest);
  int32_t band_largest = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  for (; i < end; ++i) {
    const int32_t m = quantized_magnitude(scale * std::fabs(static_cast<double>(x[i])));
    magnitude_out[i] = m;
    sign_out[i] = x[i] >= 0.0f ? 1 : -1;
    band_largest = std::max(band_largest, m);
  }
  return band_largest;
}

// Four bins of quantized_magnitude, sign and the band's largest magnitude at
// once: the same estimate and tests; unsettled bins take the scalar function.
__attribute__((target("avx2"))) int32_t quantize_band_avx2(const float* x, int first, int end, double scale,
                                                           int32_t* magnitude_out, int32_t* sign_out) {
  const __m256d sign_bit = _mm256_set1_pd(-0.0);
  const __m256d s = _mm256_set1_pd(scale);
  const __m256d rounding = _mm256_set1_pd(ROUNDING);
  __m128i largest = _mm_setzero_si128();
  int i = first;
  for (; i + 4 <= end; i += 4) {
    const __m256d v = _mm256_mul_pd(s, _mm256_andnot_pd(sign_bit, _mm256_cvtps_pd(_mm_loadu_ps(x + i))));
    const __m256d root = _mm256_sqrt_pd(v);
    const __m256d estimate = _mm256_add_pd(_mm256_mul_pd(root, _mm256_sqrt_pd(root)), rounding);
    largest = settle_quantized_avx2(estimate, x, i, scale, magnitude_out, sign_out, largest);
  }
  return finish_band_avx2(largest, x, i, end, scale, magnitude_out, sign_out);
}

// quantize_band_avx2 from the estimates of |x|^0.75 the weighted magnitudes
// were formed from (see quantize_band_from_estimates_portable).
__attribute__((target("avx2"))) int32_t quantize_band_estimated_avx2(const float* x, const double* estimates,
                                                                     int first, int end, double scale,
                                                                     double scale075, int32_t* magnitude_out,
                                                                     int32_t* sign_out) {
  const __m256d t = _mm256_set1_pd(scale075);
  const __m256d rounding = _mm256_set1_pd(ROUNDING);
  __m128i largest = _mm_setzero_si128();
  int i = first;
  for (; i + 4 <= end; i += 4) {
    const __m256d estimate = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(estimates + i), t), rounding);
    largest = settle_quantized_avx2(estimate, x, i, scale, magnitude_out, sign_out, largest);
  }
  if (i < end && end - first >= 4) {
    // The last four bins of the band again: those already done come out
    // the same, and the maximum does not change.
    i = end - 4;
    const __m256d estimate = _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(estimates + i), t), rounding);
    largest = settle_quantized_avx2(estimate, x, i, scale, magnitude_out, sign_out, largest);
    i = end;
  }
  return finish_band_avx2(largest, x, i, end, scale, magnitude_out, sign_out);
}

// Magnitudes 0 and the signs of bins first..end - 1, eight at a time.
__attribute__((target("avx2"))) void zero_band_avx2(const float* x, int first, int end, int32_t* magnitude_out,
                                                    int32_t* sign_out) {
  int i = first;
  for (; i + 8 <= end; i += 8) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(magnitude_out + i), _mm256_setzero_si256());
    const __m256 negative = _mm256_cmp_ps(_mm256_loadu_ps(x + i), _mm256_setzero_ps(), _CMP_NGE_UQ);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sign_out + i),
                        _mm256_or_si256(_mm256_castps_si256(negative), _mm256_set1_epi32(1)));
  }
  for (; i < end; ++i) {
    magnitude_out[i] = 0;
    sign_out[i] = x[i] >= 0.0f ? 1 : -1;
  }
}

}  // namespace

const QuantizerKernels QUANTIZER_KERNELS_AVX2 = {
    finite_coefficients_avx2, band_magnitude_maxima_avx2, weighted_band_maxima_avx2,
    weighted_magnitudes_avx2, quantize_band_avx2,         quantize_band_estimated_avx2,
    zero_band_avx2,
};

#endif
