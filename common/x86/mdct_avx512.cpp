// AVX-512 kernels of the transform: the FFT butterflies of the stages from
// half 4 on four at a time (the earlier ones by the AVX2 kernels), and the
// DCT-IV rotations eight points at a time, the pre-rotation fused with the
// FFT's first stage. Each gives the portable loops' bits exactly.
#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>

#include "common/mdct_kernels.h"
#include "common/settle.h"

// (GCC 12 takes the undefined lanes its own 512-bit intrinsics start from
// for uninitialized values.)
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // a GCC-only group
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace {

// The butterflies of the stages from half = from (>= 4) on, four per step
// on eight doubles, each lane as in the AVX2 stages.
__attribute__((target("avx512f"))) void stages_avx512(const MdctPlan& plan, float* data, int32_t from) {
  const int32_t n = plan.fft_length;
  for (int32_t half = from; half < n; half *= 2) {
    const double* cos_stage = plan.stage_cos_pairs.data() + 2 * half;
    const double* sin_stage = plan.stage_sin_pairs.data() + 2 * half;
    for (int32_t g = 0; g < n; g += 2 * half) {
      float* a = data + 2 * g;
      float* b = data + 2 * (g + half);
      for (int32_t j = 0; j < half; j += 4) {
        const __m512d c = _mm512_loadu_pd(cos_stage + 2 * j);
        const __m512d s = _mm512_loadu_pd(sin_stage + 2 * j);
        const __m512d av = _mm512_cvtps_pd(_mm256_loadu_ps(a + 2 * j));
        const __m512d bv = _mm512_cvtps_pd(_mm256_loadu_ps(b + 2 * j));
        const __m512d t = _mm512_add_pd(_mm512_mul_pd(c, bv), _mm512_mul_pd(s, _mm512_permute_pd(bv, 0x55)));
        _mm256_storeu_ps(b + 2 * j, _mm512_cvtpd_ps(_mm512_sub_pd(av, t)));
        _mm256_storeu_ps(a + 2 * j, _mm512_cvtpd_ps(_mm512_add_pd(av, t)));
      }
    }
  }
}

// Stages half 1 and 2 in AVX2 (the first in float), the rest here.
void butterflies_avx512(const MdctPlan& plan, float* data, int32_t first_half) {
  if (plan.fft_length < 8) {
    MDCT_KERNELS_PORTABLE.butterflies(plan, data, first_half);
    return;
  }
  butterfly_stages_avx2(plan, data, first_half, 4);
  stages_avx512(plan, data, std::max<int32_t>(first_half, 4));
}

// float(r) when [r - e, r + e] rounds to one float; *ok loses the lanes
// where it does not.
__attribute__((target("avx512f"))) inline __m256 settle8_and(__m512d r, __m512d e, int* ok) {
  int settled;
  const __m256 lo = settle8(r, e, &settled);
  *ok &= settled;
  return lo;
}

__attribute__((target("avx512f"))) inline __m512d absolute8(__m512d v) {
  return _mm512_castsi512_pd(
      _mm512_and_epi64(_mm512_castpd_si512(v), _mm512_set1_epi64(0x7FFFFFFFFFFFFFFFll)));
}

// Points m .. m + 7 of the pre-rotation as float vectors of their real and
// imaginary parts, by the estimate or, where it does not settle, exactly.
__attribute__((target("avx512f"))) inline void pre_rotate8(const DctTwiddles& tw, const float* data, int m,
                                                          __m256* re_out, __m256* im_out) {
  const __m512d margin = _mm512_set1_pd(ROTATION_ESTIMATE_MARGIN);
  const __m512i even_lanes = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i odd_lanes = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 5, 7, 9, 11, 13, 15);
  const __m512 e16 = _mm512_loadu_ps(data + 2 * m);
  const __m512 o16 = _mm512_loadu_ps(data + DCT_LENGTH - 16 - 2 * m);
  const __m512d even = _mm512_cvtps_pd(_mm512_castps512_ps256(_mm512_permutexvar_ps(even_lanes, e16)));
  const __m512d odd = _mm512_cvtps_pd(_mm512_castps512_ps256(_mm512_permutexvar_ps(odd_lanes, o16)));
  const __m512d c = _mm512_loadu_pd(tw.pre_cos_d + m);
  const __m512d s = _mm512_loadu_pd(tw.pre_sin_d + m);
  const __m512d re = _mm512_add_pd(_mm512_mul_pd(even, c), _mm512_mul_pd(odd, s));
  const __m512d im = _mm512_sub_pd(_mm512_mul_pd(odd, c), _mm512_mul_pd(even, s));
  const __m512d e = _mm512_mul_pd(_mm512_add_pd(absolute8(even), absolute8(odd)), margin);
  int ok = 0xFF;
  *re_out = settle8_and(re, e, &ok);
  *im_out = settle8_and(im, e, &ok);
  if (ok != 0xFF) {
    alignas(32) float points[2][8];
    for (int k = 0; k < 8; ++k) {
      float point[2];
      pre_rotate_point(tw, m + k, data, point);
      points[0][k] = point[0];
      points[1][k] = point[1];
    }
    *re_out = _mm256_load_ps(points[0]);
    *im_out = _mm256_load_ps(points[1]);
  }
}

// Point m goes to z[2m] and z[2m + 1], or, with `order`, to position
// order[m], as in pre_rotation_avx2.
__attribute__((target("avx512f"))) void pre_rotation_avx512(const DctTwiddles& tw, const float* data, float* z,
                                                            const int32_t* order) {
  for (int m = 0; m < DCT_FFT_LENGTH; m += 8) {
    __m256 re_f, im_f;
    pre_rotate8(tw, data, m, &re_f, &im_f);
    // Per 128-bit half: points (m, m + 1 | m + 4, m + 5) and (m + 2, m + 3 | m + 6, m + 7).
    const __m256 low = _mm256_unpacklo_ps(re_f, im_f);
    const __m256 high = _mm256_unpackhi_ps(re_f, im_f);
    const __m128 parts[4] = {_mm256_castps256_ps128(low), _mm256_castps256_ps128(high),
                             _mm256_extractf128_ps(low, 1), _mm256_extractf128_ps(high, 1)};
    for (int q = 0; q < 4; ++q) {
      if (order) {
        _mm_storel_pi(reinterpret_cast<__m64*>(z + 2 * order[m + 2 * q]), parts[q]);
        _mm_storeh_pi(reinterpret_cast<__m64*>(z + 2 * order[m + 2 * q + 1]), parts[q]);
      } else {
        _mm_storeu_ps(z + 2 * (m + 2 * q), parts[q]);
      }
    }
  }
}

// The pre-rotation and the FFT's first stage together, into bit-reversed
// order: the first stage pairs the points at positions 2i and 2i + 1, which
// are natural points r and r + 256 (r = bit_reverse[2i] < 256), so the
// points m and m + 256 are rotated together, combined in float exactly as
// first_stage_avx2 does, and stored as one (sum, difference) pair. The
// butterflies go on with half 2.
__attribute__((target("avx512f"))) int32_t pre_rotation_first_stage_avx512(const DctTwiddles& tw, const float* data,
                                                                           float* z, const int32_t* order) {
  constexpr int HALF = DCT_FFT_LENGTH / 2;
  const __m256 zero = _mm256_setzero_ps();
  const __m256 negative_zero = _mm256_set1_ps(-0.0f);
  for (int m = 0; m < HALF; m += 8) {
    __m256 a_re, a_im, b_re, b_im;
    pre_rotate8(tw, data, m, &a_re, &a_im);
    pre_rotate8(tw, data, m + HALF, &b_re, &b_im);
    // t = (b_re + 0 * b_im, b_im + (-0) * b_re), as in first_stage_avx2.
    const __m256 t_re = _mm256_add_ps(b_re, _mm256_mul_ps(b_im, zero));
    const __m256 t_im = _mm256_add_ps(b_im, _mm256_mul_ps(b_re, negative_zero));
    const __m256 sum_re = _mm256_add_ps(a_re, t_re);
    const __m256 sum_im = _mm256_add_ps(a_im, t_im);
    const __m256 difference_re = _mm256_sub_ps(a_re, t_re);
    const __m256 difference_im = _mm256_sub_ps(a_im, t_im);
    // (sum, difference) of point k as four floats: lanes k and k + 4 of each
    // 256-bit result hold points m + k and m + k + 4.
    const __m256 sums_low = _mm256_unpacklo_ps(sum_re, sum_im);
    const __m256 sums_high = _mm256_unpackhi_ps(sum_re, sum_im);
    const __m256 differences_low = _mm256_unpacklo_ps(difference_re, difference_im);
    const __m256 differences_high = _mm256_unpackhi_ps(difference_re, difference_im);
    const __m256 pairs[4] = {_mm256_shuffle_ps(sums_low, differences_low, _MM_SHUFFLE(1, 0, 1, 0)),
                             _mm256_shuffle_ps(sums_low, differences_low, _MM_SHUFFLE(3, 2, 3, 2)),
                             _mm256_shuffle_ps(sums_high, differences_high, _MM_SHUFFLE(1, 0, 1, 0)),
                             _mm256_shuffle_ps(sums_high, differences_high, _MM_SHUFFLE(3, 2, 3, 2))};
    for (int k = 0; k < 4; ++k) {
      _mm_storeu_ps(z + 2 * order[m + k], _mm256_castps256_ps128(pairs[k]));
      _mm_storeu_ps(z + 2 * order[m + k + 4], _mm256_extractf128_ps(pairs[k], 1));
    }
  }
  return 2;
}

__attribute__((target("avx512f"))) void post_rotation_avx512(const DctTwiddles& tw, const float* z, float* data) {
  const __m512d margin = _mm512_set1_pd(ROTATION_ESTIMATE_MARGIN);
  const __m512i re_lanes = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i im_lanes = _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 15, 13, 11, 9, 7, 5, 3, 1);
  // front[m] goes to data[2m], back[m] to data[1023 - 2m].
  alignas(32) float front[DCT_FFT_LENGTH];
  alignas(32) float back[DCT_FFT_LENGTH];
  for (int m = 0; m < DCT_FFT_LENGTH; m += 8) {
    const __m512 z16 = _mm512_loadu_ps(z + 2 * m);
    const __m512d re = _mm512_cvtps_pd(_mm512_castps512_ps256(_mm512_permutexvar_ps(re_lanes, z16)));
    const __m512d im = _mm512_cvtps_pd(_mm512_castps512_ps256(_mm512_permutexvar_ps(im_lanes, z16)));
    const __m512d c = _mm512_loadu_pd(tw.post_cos_d + m);
    const __m512d s = _mm512_loadu_pd(tw.post_sin_d + m);
    // Negation (a sign flip) is exact, so it commutes with the rounding.
    const __m512d first = _mm512_castsi512_pd(
        _mm512_xor_epi64(_mm512_castpd_si512(_mm512_add_pd(_mm512_mul_pd(re, c), _mm512_mul_pd(im, s))),
                         _mm512_set1_epi64(static_cast<long long>(0x8000000000000000ull))));
    const __m512d second = _mm512_sub_pd(_mm512_mul_pd(im, c), _mm512_mul_pd(re, s));
    const __m512d e = _mm512_mul_pd(_mm512_add_pd(absolute8(re), absolute8(im)), margin);
    int ok = 0xFF;
    const __m256 first_f = settle8_and(first, e, &ok);
    const __m256 second_f = settle8_and(second, e, &ok);
    if (ok == 0xFF) {
      _mm256_store_ps(front + m, first_f);
      _mm256_store_ps(back + m, second_f);
    } else {
      for (int k = m; k < m + 8; ++k) post_rotate_point(tw, k, z, &front[k], &back[k]);
    }
  }
  spread_front_back_avx2(front, back, data);
}

}  // namespace

const MdctKernels MDCT_KERNELS_AVX512 = {
    butterflies_avx512,
    pre_rotation_avx512,
    pre_rotation_first_stage_avx512,
    post_rotation_avx512,
};

#pragma GCC diagnostic pop

#endif
