// AVX2 kernels of the reconstruction: mid/side eight bins per step and the
// steady state of two prediction filters in the two lanes of 128-bit
// registers (estimate, check, exact fallback). Each gives the portable
// loops' bits exactly. The AVX-512 level runs these too.
#if defined(__x86_64__)

#include <immintrin.h>

#include <utility>

#include "common/stream_format.h"
#include "decoder/reconstruct_kernels.h"

namespace {

// Eight bins per step, the rest one by one as the portable loop does.
__attribute__((target("avx2"))) void mid_side_bins_avx2(float* a, float* b, int first, int end) {
  int i = first;
  for (; i + 8 <= end; i += 8) {
    const __m256 m = _mm256_loadu_ps(a + i);
    const __m256 s = _mm256_loadu_ps(b + i);
    _mm256_storeu_ps(a + i, _mm256_add_ps(m, s));
    _mm256_storeu_ps(b + i, _mm256_sub_ps(m, s));
  }
  RECONSTRUCT_KERNELS_PORTABLE.mid_side_bins(a, b, i, end);
}

// The steady state of two channels in the two lanes of 128-bit registers:
// every lane performs the operations of the portable filter_steady_state
// (reconstruct.cpp) on its own values, with the same margin check.
template <int ORDER>
__attribute__((target("avx2"))) void filter_steady_state_sse(const float* const* a, float* const* x,
                                                              const int* order, int steady) {
  __m128d ad[ORDER + 1];
  double a_lanes[2][ORDER + 1];
  __m128d a_sum = _mm_setzero_pd();
  const __m128d sign_mask = _mm_set1_pd(-0.0);
  for (int m = 1; m <= ORDER; ++m) {
    for (int l = 0; l < 2; ++l) a_lanes[l][m] = m <= order[l] ? static_cast<double>(a[l][m]) : 0.0;
    ad[m] = _mm_set_pd(a_lanes[1][m], a_lanes[0][m]);
    a_sum = _mm_add_pd(a_sum, _mm_andnot_pd(sign_mask, ad[m]));
  }
  alignas(16) double xd[BLOCK_LENGTH][2];  // filtered bins of both channels, interleaved
  __m128d previous_max = _mm_setzero_pd();
  for (int k = steady - ORDER; k < steady; ++k) {
    const __m128d v = _mm_set_pd(static_cast<double>(x[1][k]), static_cast<double>(x[0][k]));
    _mm_store_pd(xd[k], v);
    previous_max = _mm_max_pd(previous_max, _mm_andnot_pd(sign_mask, v));
  }
  __m128d running_max = _mm_setzero_pd();
  __m128d newest = _mm_load_pd(xd[steady - 1]);
  const __m128d scale = _mm_set1_pd(FILTER_ESTIMATE_MARGIN);
  int group = 0;
  for (int j = steady; j < BLOCK_LENGTH; ++j) {
    if (group == ORDER) {
      previous_max = running_max;
      running_max = _mm_setzero_pd();
      group = 0;
    }
    ++group;
    __m128d r[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
    for (int m = 2; m <= ORDER; ++m) r[(m - 2) % 4] = _mm_add_pd(r[(m - 2) % 4], _mm_mul_pd(ad[m], _mm_load_pd(xd[j - m])));
    const __m128d xj = _mm_set_pd(static_cast<double>(x[1][j]), static_cast<double>(x[0][j]));
    const __m128d y = _mm_sub_pd(_mm_sub_pd(xj, _mm_add_pd(_mm_add_pd(r[0], r[1]), _mm_add_pd(r[2], r[3]))),
                                 _mm_mul_pd(ad[1], newest));
    const __m128d margin = _mm_mul_pd(
        scale, _mm_add_pd(_mm_andnot_pd(sign_mask, xj), _mm_mul_pd(a_sum, _mm_max_pd(previous_max, running_max))));
    const __m128 lo = _mm_cvtpd_ps(_mm_sub_pd(y, margin));
    const __m128 hi = _mm_cvtpd_ps(_mm_add_pd(y, margin));
    // Settled lanes: lo and hi the same bits, not NaN, margin above zero.
    const __m128 same = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(lo), _mm_castps_si128(hi)));
    const int settled = _mm_movemask_ps(_mm_and_ps(same, _mm_cmpord_ps(lo, lo))) &
                        _mm_movemask_pd(_mm_cmpgt_pd(margin, _mm_setzero_pd())) & 3;
    __m128 value = _mm_cvtpd_ps(y);
    if (settled != 3) {
      alignas(16) float v[4];
      _mm_store_ps(v, value);
      for (int l = 0; l < 2; ++l) {
        if (!(settled & (1 << l))) v[l] = filtered_bin(a[l], x[l], j, order[l]);
      }
      value = _mm_load_ps(v);
    }
    _mm_store_ss(&x[0][j], value);
    _mm_store_ss(&x[1][j], _mm_shuffle_ps(value, value, 1));
    newest = _mm_cvtps_pd(value);
    _mm_store_pd(xd[j], newest);
    running_max = _mm_max_pd(running_max, _mm_andnot_pd(sign_mask, newest));
  }
}

template <int... ORDERS>
void filter_steady_state_sse(int loop_order, const float* const* a, float* const* x, const int* order, int steady,
                             std::integer_sequence<int, ORDERS...>) {
  ((loop_order == ORDERS + 1 ? filter_steady_state_sse<ORDERS + 1>(a, x, order, steady) : void()), ...);
}

void filter_pair_steady_state_avx2(int loop_order, const float* const* a, float* const* x, const int* order,
                                   int steady) {
  filter_steady_state_sse(loop_order, a, x, order, steady, std::make_integer_sequence<int, MAX_FILTER_ORDER>{});
}

}  // namespace

const ReconstructKernels RECONSTRUCT_KERNELS_AVX2 = {
    mid_side_bins_avx2,
    filter_pair_steady_state_avx2,
};

#endif
