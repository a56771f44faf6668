// AVX2 kernels of the prediction filter: the autocorrelation's lag sums
// (each block of bins loaded once for a whole group of lags) and the
// analysis filter's estimates four bins at a time. Each gives the portable
// kernel's exact bits.
#if defined(__x86_64__)

#include <immintrin.h>

#include "common/settle.h"
#include "encoder/prediction_filter_kernels.h"

namespace {

// The lag sums of lags FIRST .. FIRST + COUNT - 1, each block of four bins
// loaded once for all of them, one four-lane accumulator per lag. Requires
// n > FIRST + COUNT.
template <int FIRST, int COUNT>
__attribute__((target("avx2"))) void lag_group_sums_avx2(const double* xd, int n, double* sums_out) {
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

__attribute__((target("avx2"))) void lag_sums_avx2(const double* xd, int n, double sums[FILTER_COEFFICIENT_COUNT]) {
  if (n <= MAX_FILTER_ORDER + 4) {
    prediction_lag_sums_portable(xd, n, sums);
    return;
  }
  lag_group_sums_avx2<0, LAG_GROUP_SPLIT>(xd, n, sums);
  lag_group_sums_avx2<LAG_GROUP_SPLIT, FILTER_COEFFICIENT_COUNT - LAG_GROUP_SPLIT>(xd, n, sums + LAG_GROUP_SPLIT);
}

// Bins j .. j + 3 at a time from their double estimates, the sums and sums
// of magnitudes of o[j] and the products a[m] o[j - m], with the settle
// test four lanes at a time; a lane the test does not settle is summed as
// defined.
__attribute__((target("avx2"))) int analysis_bins_avx2(const double* ad, const double* od, const float* a,
                                                       const float* o, int first, int end, int order, float* x) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d relative_margin = _mm256_set1_pd(ANALYSIS_MARGIN);
  int j = first;
  for (; j + 4 <= end; j += 4) {
    __m256d sum = _mm256_loadu_pd(od + j);
    __m256d size = _mm256_andnot_pd(sign, sum);
    for (int m = 1; m <= order; ++m) {
      const __m256d product = _mm256_mul_pd(_mm256_set1_pd(ad[m]), _mm256_loadu_pd(od + j - m));
      sum = _mm256_add_pd(sum, product);
      size = _mm256_add_pd(size, _mm256_andnot_pd(sign, product));
    }
    int settled;
    _mm_storeu_ps(x + j, settle4(sum, _mm256_mul_pd(size, relative_margin), &settled));
    if (settled != 0xF) {
      for (int k = 0; k < 4; ++k) {
        if (!(settled & (1 << k))) x[j + k] = prediction_analysis_bin(a, o, j + k, order);
      }
    }
  }
  return j;
}

}  // namespace

const PredictionFilterKernels PREDICTION_FILTER_KERNELS_AVX2 = {
    lag_sums_avx2,
    analysis_bins_avx2,
};

#endif
