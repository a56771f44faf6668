// AVX2 kernels of the transform: the FFT butterflies two at a time in
// double (the first stage four at a time in float) and the DCT-IV rotations
// four points at a time by their estimates in double, settled or redone
// point by point. Each gives the portable loops' bits exactly.
#if defined(__x86_64__)

#include <immintrin.h>

#include "common/mdct_kernels.h"
#include "common/settle.h"

namespace {

// The first stage (half 1) multiplies by the twiddle (1, 0) exactly:
// t = (b_re + 0 * b_im, b_im - 0 * b_re), which is b up to the sign of a
// zero (and NaN for an infinite partner), the same in float as in double.
// The sums a + t and a - t, formed in double and rounded to float, equal
// the float sums: double rounding of one addition is harmless when the wide
// format has more than twice the narrow one's precision plus one bit (53 >=
// 2 * 24 + 2). So this stage runs in float, four butterflies per step.
// (n is a multiple of 8.)
__attribute__((target("avx2"))) void first_stage_avx2(int32_t n, float* data) {
  // (0, -0) per complex value: t = b + swap(b) * (0, -0) gives b_re + 0 * b_im
  // and b_im + (-0) * b_re = b_im - 0 * b_re.
  const __m256 zero_pairs = _mm256_set_ps(-0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f, -0.0f, 0.0f);
  for (int32_t g = 0; g < n; g += 8) {
    float* p = data + 2 * g;
    // Points g .. g + 7: one butterfly's (a, b) per 128-bit half.
    const __m256 v0 = _mm256_loadu_ps(p);      // a0 b0 | a1 b1
    const __m256 v1 = _mm256_loadu_ps(p + 8);  // a2 b2 | a3 b3
    const __m256 a = _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(1, 0, 1, 0));  // a0 a2 | a1 a3
    const __m256 b = _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 2, 3, 2));  // b0 b2 | b1 b3
    const __m256 t = _mm256_add_ps(b, _mm256_mul_ps(_mm256_permute_ps(b, _MM_SHUFFLE(2, 3, 0, 1)), zero_pairs));
    const __m256 sum = _mm256_add_ps(a, t);
    const __m256 difference = _mm256_sub_ps(a, t);
    // Back to (sum, difference) per butterfly: a0' b0' | a1' b1' and a2' b2' | a3' b3'.
    _mm256_storeu_ps(p, _mm256_shuffle_ps(sum, difference, _MM_SHUFFLE(1, 0, 1, 0)));
    _mm256_storeu_ps(p + 8, _mm256_shuffle_ps(sum, difference, _MM_SHUFFLE(3, 2, 3, 2)));
  }
}

// Two butterflies of a stage with half >= 2, on four doubles laid out as
// (re, im, re, im). Every lane performs the scalar operations on the same
// values: t_re = c * b_re + s * b_im, and t_im = c * b_im + (-s) * b_re,
// which is c * b_im - s * b_re exactly (IEEE subtraction is addition of the
// negated operand, and negation is exact). No fused operations.
__attribute__((target("avx2"))) inline void butterfly_pair_avx2(const double* cos_pairs, const double* sin_pairs,
                                                               float* a, float* b) {
  const __m256d c = _mm256_loadu_pd(cos_pairs);
  const __m256d s = _mm256_loadu_pd(sin_pairs);
  const __m256d av = _mm256_cvtps_pd(_mm_loadu_ps(a));
  const __m256d bv = _mm256_cvtps_pd(_mm_loadu_ps(b));
  const __m256d t = _mm256_add_pd(_mm256_mul_pd(c, bv), _mm256_mul_pd(s, _mm256_permute_pd(bv, 0x5)));
  _mm_storeu_ps(b, _mm256_cvtpd_ps(_mm256_sub_pd(av, t)));
  _mm_storeu_ps(a, _mm256_cvtpd_ps(_mm256_add_pd(av, t)));
}

// Stages of half = from .. until - 1, two butterflies per step.
__attribute__((target("avx2"))) void stages_avx2(const MdctPlan& plan, float* data, int32_t from,
                                                 int32_t until) {
  const int32_t n = plan.fft_length;
  for (int32_t half = from; half < until && half < n; half *= 2) {
    // (c, c, c', c') and (s, -s, s', -s') of butterflies j and j + 1.
    const double* cos_stage = plan.stage_cos_pairs.data() + 2 * half;
    const double* sin_stage = plan.stage_sin_pairs.data() + 2 * half;
    for (int32_t g = 0; g < n; g += 2 * half) {
      float* a = data + 2 * g;
      float* b = data + 2 * (g + half);
      for (int32_t j = 0; j < half; j += 2) {
        butterfly_pair_avx2(cos_stage + 2 * j, sin_stage + 2 * j, a + 2 * j, b + 2 * j);
      }
    }
  }
}

// The butterflies from stage first_half on; plans under 8 points, too short
// for the vector stages, run the portable loops.
void butterflies_avx2(const MdctPlan& plan, float* data, int32_t first_half) {
  if (plan.fft_length < 8) {
    MDCT_KERNELS_PORTABLE.butterflies(plan, data, first_half);
    return;
  }
  butterfly_stages_avx2(plan, data, first_half, plan.fft_length);
}

// float(r) when [r - e, r + e] rounds to one float; *ok loses the lanes
// where it does not.
__attribute__((target("avx2"))) inline __m128 settle4_and(__m256d r, __m256d e, int* ok) {
  int settled;
  const __m128 lo = settle4(r, e, &settled);
  *ok &= settled;
  return lo;
}

__attribute__((target("avx2"))) inline __m256d absolute(__m256d v) {
  return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
}

// Point m goes to z[2m] and z[2m + 1], or, with `order`, to position
// order[m] (the bit-reversed order makes the array fft_permute would).
__attribute__((target("avx2"))) void pre_rotation_avx2(const DctTwiddles& tw, const float* data, float* z,
                                                       const int32_t* order) {
  const __m256d margin = _mm256_set1_pd(ROTATION_ESTIMATE_MARGIN);
  for (int m = 0; m < DCT_FFT_LENGTH; m += 4) {
    // even = data[2m], data[2m + 2], ...; odd = data[1023 - 2m], data[1021 - 2m], ...
    const __m128 e_lo = _mm_loadu_ps(data + 2 * m);
    const __m128 e_hi = _mm_loadu_ps(data + 2 * m + 4);
    const __m128 o_lo = _mm_loadu_ps(data + DCT_LENGTH - 8 - 2 * m);
    const __m128 o_hi = _mm_loadu_ps(data + DCT_LENGTH - 4 - 2 * m);
    const __m256d even = _mm256_cvtps_pd(_mm_shuffle_ps(e_lo, e_hi, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256d odd = _mm256_cvtps_pd(_mm_shuffle_ps(o_hi, o_lo, _MM_SHUFFLE(1, 3, 1, 3)));
    const __m256d c = _mm256_loadu_pd(tw.pre_cos_d + m);
    const __m256d s = _mm256_loadu_pd(tw.pre_sin_d + m);
    const __m256d re = _mm256_add_pd(_mm256_mul_pd(even, c), _mm256_mul_pd(odd, s));
    const __m256d im = _mm256_sub_pd(_mm256_mul_pd(odd, c), _mm256_mul_pd(even, s));
    const __m256d e = _mm256_mul_pd(_mm256_add_pd(absolute(even), absolute(odd)), margin);
    int ok = 0xF;
    const __m128 re_f = settle4_and(re, e, &ok);
    const __m128 im_f = settle4_and(im, e, &ok);
    if (ok == 0xF) {
      const __m128 low = _mm_unpacklo_ps(re_f, im_f);
      const __m128 high = _mm_unpackhi_ps(re_f, im_f);
      if (order) {
        _mm_storel_pi(reinterpret_cast<__m64*>(z + 2 * order[m]), low);
        _mm_storeh_pi(reinterpret_cast<__m64*>(z + 2 * order[m + 1]), low);
        _mm_storel_pi(reinterpret_cast<__m64*>(z + 2 * order[m + 2]), high);
        _mm_storeh_pi(reinterpret_cast<__m64*>(z + 2 * order[m + 3]), high);
      } else {
        _mm_storeu_ps(z + 2 * m, low);
        _mm_storeu_ps(z + 2 * m + 4, high);
      }
    } else {
      for (int k = m; k < m + 4; ++k) pre_rotate_point(tw, k, data, z + 2 * (order ? order[k] : k));
    }
  }
}

__attribute__((target("avx2"))) void post_rotation_avx2(const DctTwiddles& tw, const float* z, float* data) {
  const __m256d margin = _mm256_set1_pd(ROTATION_ESTIMATE_MARGIN);
  const __m256d negate = _mm256_set1_pd(-0.0);
  // front[m] goes to data[2m], back[m] to data[1023 - 2m].
  alignas(32) float front[DCT_FFT_LENGTH];
  alignas(32) float back[DCT_FFT_LENGTH];
  for (int m = 0; m < DCT_FFT_LENGTH; m += 4) {
    const __m128 lo = _mm_loadu_ps(z + 2 * m);
    const __m128 hi = _mm_loadu_ps(z + 2 * m + 4);
    const __m256d re = _mm256_cvtps_pd(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256d im = _mm256_cvtps_pd(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m256d c = _mm256_loadu_pd(tw.post_cos_d + m);
    const __m256d s = _mm256_loadu_pd(tw.post_sin_d + m);
    // Negation is exact, so it commutes with the rounding.
    const __m256d first = _mm256_xor_pd(_mm256_add_pd(_mm256_mul_pd(re, c), _mm256_mul_pd(im, s)), negate);
    const __m256d second = _mm256_sub_pd(_mm256_mul_pd(im, c), _mm256_mul_pd(re, s));
    const __m256d e = _mm256_mul_pd(_mm256_add_pd(absolute(re), absolute(im)), margin);
    int ok = 0xF;
    const __m128 first_f = settle4_and(first, e, &ok);
    const __m128 second_f = settle4_and(second, e, &ok);
    if (ok == 0xF) {
      _mm_store_ps(front + m, first_f);
      _mm_store_ps(back + m, second_f);
    } else {
      for (int k = m; k < m + 4; ++k) post_rotate_point(tw, k, z, &front[k], &back[k]);
    }
  }
  spread_front_back_avx2(front, back, data);
}

// The pre-rotation into bit-reversed order; no butterfly stage runs here.
int32_t pre_rotation_fft_order_avx2(const DctTwiddles& tw, const float* data, float* z, const int32_t* bit_reverse) {
  pre_rotation_avx2(tw, data, z, bit_reverse);
  return 1;
}

}  // namespace

void butterfly_stages_avx2(const MdctPlan& plan, float* data, int32_t first_half, int32_t until_half) {
  int32_t half = first_half;
  if (half == 1 && until_half > 1) {
    first_stage_avx2(plan.fft_length, data);
    half = 2;
  }
  stages_avx2(plan, data, half, until_half);
}

__attribute__((target("avx2"))) void spread_front_back_avx2(const float* front, const float* back, float* data) {
  for (int k = 0; k < DCT_FFT_LENGTH; k += 4) {
    const __m128 f = _mm_load_ps(front + k);
    const __m128 b = _mm_shuffle_ps(_mm_load_ps(back + DCT_FFT_LENGTH - 4 - k),
                                    _mm_load_ps(back + DCT_FFT_LENGTH - 4 - k), _MM_SHUFFLE(0, 1, 2, 3));
    _mm_storeu_ps(data + 2 * k, _mm_unpacklo_ps(f, b));
    _mm_storeu_ps(data + 2 * k + 4, _mm_unpackhi_ps(f, b));
  }
}

const MdctKernels MDCT_KERNELS_AVX2 = {
    butterflies_avx2,
    pre_rotation_avx2,
    pre_rotation_fft_order_avx2,
    post_rotation_avx2,
};

#endif
