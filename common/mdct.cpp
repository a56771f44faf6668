// Window and transform: Kaiser-Bessel-derived window, radix-2 decimation-in-
// time FFT, a 1024-point DCT-IV computed as a 512-point complex FFT between
// two twiddle rotations, and the forward and inverse MDCT folded onto it.
// Every rounding step is fixed so that both programs get identical bits.
#include "common/mdct.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/cpu_features.h"
#include "common/settle.h"

float codec_window[FRAME_LENGTH];
MdctPlan codec_plan;
float mdct_history[MAX_CHANNELS][BLOCK_LENGTH];

namespace {

constexpr int DCT_LENGTH = 1024;           // values handled by dct4_core
constexpr int DCT_FFT_LENGTH = DCT_LENGTH / 2;
constexpr double KAISER_ALPHA_PI = 15.707963267948966;  // 5 pi
constexpr float TWO_PI_SINGLE = 6.2831855f;             // 2 pi rounded to float

// The (cos, sin) pairs of the DCT-IV pre- and post-rotation, one per complex
// point, taken from a long double rotation recurrence.
struct DctTwiddles {
  long double pre_cos[DCT_FFT_LENGTH];
  long double pre_sin[DCT_FFT_LENGTH];
  long double post_cos[DCT_FFT_LENGTH];
  long double post_sin[DCT_FFT_LENGTH];
  // The same values rounded to double, for the vector rotations' estimates.
  double pre_cos_d[DCT_FFT_LENGTH];
  double pre_sin_d[DCT_FFT_LENGTH];
  double post_cos_d[DCT_FFT_LENGTH];
  double post_sin_d[DCT_FFT_LENGTH];
};

// Angle phi_m = 2 pi (m + 1/8) / 2048: starts at 2 pi / 16384 and advances
// by 2 pi / 2048 per point. The pre-rotation starts from the exact start
// values, the post-rotation from those values rounded to float.
DctTwiddles make_dct_twiddles() {
  DctTwiddles t;
  const long double start = static_cast<long double>(TWO_PI_SINGLE) / 16384;
  const long double step = static_cast<long double>(TWO_PI_SINGLE) / 2048;
  const long double step_cos = cosl(step);
  const long double step_sin = sinl(step);
  const long double start_cos = cosl(start);
  const long double start_sin = sinl(start);

  auto rotate = [&](long double c, long double s, long double* cos_out, long double* sin_out) {
    for (int m = 0; m < DCT_FFT_LENGTH; ++m) {
      cos_out[m] = c;
      sin_out[m] = s;
      const long double next_c = c * step_cos - s * step_sin;
      const long double next_s = s * step_cos + c * step_sin;
      c = next_c;
      s = next_s;
    }
  };
  rotate(start_cos, start_sin, t.pre_cos, t.pre_sin);
  rotate(static_cast<float>(start_cos), static_cast<float>(start_sin), t.post_cos, t.post_sin);
  for (int m = 0; m < DCT_FFT_LENGTH; ++m) {
    t.pre_cos_d[m] = static_cast<double>(t.pre_cos[m]);
    t.pre_sin_d[m] = static_cast<double>(t.pre_sin[m]);
    t.post_cos_d[m] = static_cast<double>(t.post_cos[m]);
    t.post_sin_d[m] = static_cast<double>(t.post_sin[m]);
  }
  return t;
}

// Built on first use (mdct_init forces it), never per frame.
const DctTwiddles& dct_twiddles() {
  static const DctTwiddles twiddles = make_dct_twiddles();
  return twiddles;
}

}  // namespace

MdctPlan mdct_plan_create(int32_t frame_length) {
  MdctPlan plan;
  plan.fft_length = frame_length / 4;
  const int32_t half = plan.fft_length / 2;
  plan.cos_table.resize(half);
  plan.sin_table.resize(half);
  for (int32_t i = 0; i < half; ++i) {
    const long double angle =
        static_cast<long double>(i) * static_cast<long double>(TWO_PI_SINGLE) / plan.fft_length;
    plan.cos_table[i] = static_cast<float>(cosl(angle));
    plan.sin_table[i] = static_cast<float>(sinl(angle));
  }

  int bits = 0;
  for (int32_t rest = plan.fft_length - 1; rest > 0; rest >>= 1) ++bits;
  plan.bit_reverse.resize(plan.fft_length);
  for (int32_t i = 0; i < plan.fft_length; ++i) {
    int32_t reversed = 0;
    for (int b = 0; b < bits; ++b) reversed |= ((i >> b) & 1) << (bits - 1 - b);
    plan.bit_reverse[i] = reversed;
  }

  plan.work_a.assign(2 * static_cast<size_t>(plan.fft_length), 0.0f);
  plan.work_b.assign(2 * static_cast<size_t>(plan.fft_length), 0.0f);

  plan.stage_cos.assign(std::max<int32_t>(plan.fft_length, 1), 0.0);
  plan.stage_sin.assign(std::max<int32_t>(plan.fft_length, 1), 0.0);
  plan.stage_cos_pairs.assign(2 * static_cast<size_t>(std::max<int32_t>(plan.fft_length, 1)), 0.0);
  plan.stage_sin_pairs.assign(2 * static_cast<size_t>(std::max<int32_t>(plan.fft_length, 1)), 0.0);
  for (int32_t h = 1; h < plan.fft_length; h *= 2) {
    const int32_t stride = plan.fft_length / (2 * h);
    for (int32_t j = 0; j < h; ++j) {
      plan.stage_cos[h + j] = plan.cos_table[j * stride];
      plan.stage_sin[h + j] = plan.sin_table[j * stride];
      plan.stage_cos_pairs[2 * (h + j)] = plan.stage_cos[h + j];
      plan.stage_cos_pairs[2 * (h + j) + 1] = plan.stage_cos[h + j];
      plan.stage_sin_pairs[2 * (h + j)] = plan.stage_sin[h + j];
      plan.stage_sin_pairs[2 * (h + j) + 1] = -plan.stage_sin[h + j];
    }
  }
  return plan;
}

double bessel_i0(double x) {
  // Power series sum_k ((x/2)^k / k!)^2; all terms are positive, so stopping
  // once a term drops below 1e-17 of the sum leaves a relative error near
  // double rounding for every x the window uses (x <= 5 pi).
  const double quarter_x2 = x * x / 4.0;
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k < 500; ++k) {
    term *= quarter_x2 / (static_cast<double>(k) * k);
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

void build_codec_window() {
  float cumulative[BLOCK_LENGTH];
  double sum = 0.0;
  for (int n = 0; n < BLOCK_LENGTH; ++n) {
    const double x = n / 512.0 - 1.0;
    sum += bessel_i0(KAISER_ALPHA_PI * std::sqrt(1.0 - x * x));
    cumulative[n] = static_cast<float>(sum);
  }
  // The kernel's last point (x = 1) is I0(0) = 1.
  const double total = sum + 1.0;
  for (int n = 0; n < BLOCK_LENGTH; ++n) {
    const float w = static_cast<float>(std::sqrt(static_cast<double>(cumulative[n]) / total));
    codec_window[n] = w;
    codec_window[FRAME_LENGTH - 1 - n] = w;
  }
}

void mdct_init() {
  build_codec_window();
  codec_plan = mdct_plan_create(FRAME_LENGTH);
  dct_twiddles();
}

void mdct_history_clear() {
  for (auto& slot : mdct_history) std::fill(std::begin(slot), std::end(slot), 0.0f);
}

void fft_permute(const MdctPlan& plan, float* data) {
  for (int32_t i = 0; i < plan.fft_length; ++i) {
    const int32_t r = plan.bit_reverse[i];
    if (r > i) {
      std::swap(data[2 * i], data[2 * r]);
      std::swap(data[2 * i + 1], data[2 * r + 1]);
    }
  }
}

namespace {

// One butterfly: t = b * e^(-i theta), kept in double until the two sums
// are stored.
inline void butterfly(double c, double s, float* a, float* b) {
  const double t_re = c * b[0] + s * b[1];
  const double t_im = c * b[1] - s * b[0];
  const double a_re = a[0];
  const double a_im = a[1];
  b[0] = static_cast<float>(a_re - t_re);
  b[1] = static_cast<float>(a_im - t_im);
  a[0] = static_cast<float>(a_re + t_re);
  a[1] = static_cast<float>(a_im + t_im);
}

void butterflies_scalar(const MdctPlan& plan, float* data) {
  const int32_t n = plan.fft_length;
  for (int32_t half = 1; half < n; half *= 2) {
    for (int32_t g = 0; g < n; g += 2 * half) {
      for (int32_t j = 0; j < half; ++j) {
        butterfly(plan.stage_cos[half + j], plan.stage_sin[half + j], data + 2 * (g + j),
                  data + 2 * (g + j + half));
      }
    }
  }
}

#if defined(__x86_64__)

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

// The same four butterflies per step on eight doubles, for half >= 4.
// (GCC 12 takes the undefined lanes its own 512-bit intrinsics start from
// for uninitialized values.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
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

#pragma GCC diagnostic pop

// Every stage after the first (n >= 8).
void butterflies_after_first_stage(const MdctPlan& plan, float* data) {
  const int32_t n = plan.fft_length;
  if (simd_level() >= SimdLevel::avx512) {
    stages_avx2(plan, data, 2, 4);
    stages_avx512(plan, data, 4);
  } else {
    stages_avx2(plan, data, 2, n);
  }
}

void butterflies_vector(const MdctPlan& plan, float* data) {
  const int32_t n = plan.fft_length;
  if (n < 8) {
    butterflies_scalar(plan, data);
    return;
  }
  first_stage_avx2(n, data);
  butterflies_after_first_stage(plan, data);
}

#endif

// The rotations of the DCT-IV as written: each output formed in long
// double from the float inputs and the long double twiddles, rounded once
// to float.
// Point m goes to point[0] (real) and point[1] (imaginary).
inline void pre_rotate_point(const DctTwiddles& tw, int m, const float* data, float* point) {
  const long double c = tw.pre_cos[m];
  const long double s = tw.pre_sin[m];
  const long double even = data[2 * m];
  const long double odd = data[DCT_LENGTH - 1 - 2 * m];
  point[0] = static_cast<float>(even * c + odd * s);
  point[1] = static_cast<float>(odd * c - even * s);
}

// *first goes to data[2m], *second to data[1023 - 2m].
inline void post_rotate_point(const DctTwiddles& tw, int m, const float* z, float* first, float* second) {
  const long double c = tw.post_cos[m];
  const long double s = tw.post_sin[m];
  const long double re = z[2 * m];
  const long double im = z[2 * m + 1];
  *first = static_cast<float>(-(re * c + im * s));
  *second = static_cast<float>(im * c - re * s);
}

#if defined(__x86_64__)

// Vector rotations. Each output x * c + y * s (long double, rounded to
// float) is estimated in double as r = x * c' + y * s' with c', s' the
// twiddles rounded to double. With M = |x c| + |y s|, the estimate is within
// 4 * 2^-53 M of the exact value and the long double result within
// 2 * 2^-64 M of it, so both lie in [r - E, r + E] for any E >= 2^-50 M
// (the rounding of r - E and r + E themselves moves them by at most
// 2^-53 M). The twiddles are cosines and sines of angles in [0, pi/2], at
// most 1 + 2^-24 in magnitude, so E = 2^-48 (|x| + |y|) serves both outputs
// of a point with room to spare.
// Rounding to float is monotonic: when float(r - E) and float(r + E) are
// the same float (bit for bit, not NaN), the long double result rounds to
// it too. Otherwise (within about 2^-24 of a rounding boundary, a zero of
// uncertain sign, infinities, NaN) the point is computed in long double.
constexpr double ESTIMATE_MARGIN = 0x1p-48;

// float(r) when [r - e, r + e] rounds to one float; *ok loses the lanes
// where it does not.
__attribute__((target("avx2"))) inline __m128 settle(__m256d r, __m256d e, int* ok) {
  int settled;
  const __m128 lo = settle4(r, e, &settled);
  *ok &= settled;
  return lo;
}

__attribute__((target("avx512f"))) inline __m256 settle8_and(__m512d r, __m512d e, int* ok) {
  int settled;
  const __m256 lo = settle8(r, e, &settled);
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
  const __m256d margin = _mm256_set1_pd(ESTIMATE_MARGIN);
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
    const __m128 re_f = settle(re, e, &ok);
    const __m128 im_f = settle(im, e, &ok);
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

// The post-rotation's outputs to their places: data[2k] = front[k] and
// data[2k + 1] = back[511 - k] (back[m] belongs at data[1023 - 2m]).
__attribute__((target("avx2"))) void spread_front_back(const float* front, const float* back, float* data) {
  for (int k = 0; k < DCT_FFT_LENGTH; k += 4) {
    const __m128 f = _mm_load_ps(front + k);
    const __m128 b = _mm_shuffle_ps(_mm_load_ps(back + DCT_FFT_LENGTH - 4 - k),
                                    _mm_load_ps(back + DCT_FFT_LENGTH - 4 - k), _MM_SHUFFLE(0, 1, 2, 3));
    _mm_storeu_ps(data + 2 * k, _mm_unpacklo_ps(f, b));
    _mm_storeu_ps(data + 2 * k + 4, _mm_unpackhi_ps(f, b));
  }
}

__attribute__((target("avx2"))) void post_rotation_avx2(const DctTwiddles& tw, const float* z, float* data) {
  const __m256d margin = _mm256_set1_pd(ESTIMATE_MARGIN);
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
    const __m128 first_f = settle(first, e, &ok);
    const __m128 second_f = settle(second, e, &ok);
    if (ok == 0xF) {
      _mm_store_ps(front + m, first_f);
      _mm_store_ps(back + m, second_f);
    } else {
      for (int k = m; k < m + 4; ++k) post_rotate_point(tw, k, z, &front[k], &back[k]);
    }
  }
  spread_front_back(front, back, data);
}


// The same rotations, eight points per step in 512-bit registers.
// (GCC 12 takes the undefined lanes its own 512-bit intrinsics start from
// for uninitialized values.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

__attribute__((target("avx512f"))) inline __m512d absolute8(__m512d v) {
  return _mm512_castsi512_pd(
      _mm512_and_epi64(_mm512_castpd_si512(v), _mm512_set1_epi64(0x7FFFFFFFFFFFFFFFll)));
}

// Points m .. m + 7 of the pre-rotation as float vectors of their real and
// imaginary parts, by the estimate or, where it does not settle, exactly.
__attribute__((target("avx512f"))) inline void pre_rotate8(const DctTwiddles& tw, const float* data, int m,
                                                          __m256* re_out, __m256* im_out) {
  const __m512d margin = _mm512_set1_pd(ESTIMATE_MARGIN);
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
// first_stage_avx2 does, and stored as one (sum, difference) pair.
__attribute__((target("avx512f"))) void pre_rotation_first_stage_avx512(const DctTwiddles& tw, const float* data,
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
}

__attribute__((target("avx512f"))) void post_rotation_avx512(const DctTwiddles& tw, const float* z, float* data) {
  const __m512d margin = _mm512_set1_pd(ESTIMATE_MARGIN);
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
  spread_front_back(front, back, data);
}

#pragma GCC diagnostic pop

#endif

}  // namespace

void fft_butterflies(const MdctPlan& plan, float* data) {
#if defined(__x86_64__)
  if (simd_kernels_enabled()) {
    butterflies_vector(plan, data);
    return;
  }
#endif
  butterflies_scalar(plan, data);
}

void dct4_pre_rotation(const float* data, float* z) {
  const DctTwiddles& tw = dct_twiddles();
#if defined(__x86_64__)
  if (simd_level() >= SimdLevel::avx512) {
    pre_rotation_avx512(tw, data, z, nullptr);
    return;
  }
  if (simd_kernels_enabled()) {
    pre_rotation_avx2(tw, data, z, nullptr);
    return;
  }
#endif
  for (int m = 0; m < DCT_FFT_LENGTH; ++m) pre_rotate_point(tw, m, data, z + 2 * m);
}

void dct4_post_rotation(const float* z, float* data) {
  const DctTwiddles& tw = dct_twiddles();
#if defined(__x86_64__)
  if (simd_level() >= SimdLevel::avx512) {
    post_rotation_avx512(tw, z, data);
    return;
  }
  if (simd_kernels_enabled()) {
    post_rotation_avx2(tw, z, data);
    return;
  }
#endif
  for (int m = 0; m < DCT_FFT_LENGTH; ++m) {
    post_rotate_point(tw, m, z, &data[2 * m], &data[DCT_LENGTH - 1 - 2 * m]);
  }
}

void dct4_core(MdctPlan* plan, float* data) {
  assert(plan->fft_length == DCT_FFT_LENGTH);
  float* z = plan->work_a.data();
  // Pre-rotation: pair u[2m] with u[1023 - 2m] as one complex point. The
  // vector path writes the points straight into bit-reversed order.
#if defined(__x86_64__)
  if (simd_level() >= SimdLevel::avx512) {
    pre_rotation_first_stage_avx512(dct_twiddles(), data, z, plan->bit_reverse.data());
    butterflies_after_first_stage(*plan, z);
    dct4_post_rotation(z, data);
    return;
  }
  if (simd_kernels_enabled()) {
    pre_rotation_avx2(dct_twiddles(), data, z, plan->bit_reverse.data());
  } else {
    dct4_pre_rotation(data, z);
    fft_permute(*plan, z);
  }
#else
  dct4_pre_rotation(data, z);
  fft_permute(*plan, z);
#endif
  fft_butterflies(*plan, z);
  // Post-rotation and negation, spreading each point back to both ends.
  dct4_post_rotation(z, data);
}

void mdct_forward(int channel, float* frame, const int16_t* samples, int count) {
  assert(channel >= 0 && channel < MAX_CHANNELS);
  count = std::clamp(count, 0, BLOCK_LENGTH);
  float* history = mdct_history[channel];

  // Previous block, then the new one zero-padded; the new block becomes the
  // history before windowing.
  std::copy(history, history + BLOCK_LENGTH, frame);
  for (int i = 0; i < count; ++i) frame[BLOCK_LENGTH + i] = static_cast<float>(samples[i]);
  for (int i = count; i < BLOCK_LENGTH; ++i) frame[BLOCK_LENGTH + i] = 0.0f;
  std::copy(frame + BLOCK_LENGTH, frame + FRAME_LENGTH, history);

  for (int n = 0; n < FRAME_LENGTH; ++n) frame[n] = frame[n] * codec_window[n];

  // Fold the 2048 windowed samples into the 1024-point DCT-IV input.
  float* u = codec_plan.work_b.data();
  for (int m = 0; m < 512; ++m) {
    u[m] = -frame[1535 - m] - frame[1536 + m];
    u[512 + m] = frame[m] - frame[1023 - m];
  }

  dct4_core(&codec_plan, u);
  std::copy(u, u + BLOCK_LENGTH, frame);
}

void imdct(float* buffer) {
  float* b = codec_plan.work_b.data();
  std::copy(buffer, buffer + BLOCK_LENGTH, b);
  dct4_core(&codec_plan, b);

  // Unfold to 2048 samples; dividing by 512 is exact (a power of two).
  for (int m = 0; m < 512; ++m) {
    buffer[m] = b[512 + m] / 512.0f;
    buffer[512 + m] = -b[1023 - m] / 512.0f;
    buffer[1024 + m] = -b[511 - m] / 512.0f;
    buffer[1536 + m] = -b[m] / 512.0f;
  }
}
