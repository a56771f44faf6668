// Synthesis: inverse transform, window, overlap-add with the store, round
// and clip.
#include "decoder/synthesis.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>

#include "common/cpu_features.h"
#include "common/mdct.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

OverlapStore overlap_store;

namespace {

constexpr int32_t PCM16_MAX = 32767;
constexpr int32_t PCM16_MIN = -32767;  // -32768 is never produced

// The inverse transform's unfolding (with its scale 1/512), the window and
// the overlap-add of one channel in one pass, from the DCT-IV output b of
// the channel's coefficients: the frame sample n is
//   y[m] = b[512 + m] / 512,  y[512 + m] = -b[1023 - m] / 512,
//   y[1024 + m] = -b[511 - m] / 512,  y[1536 + m] = -b[m] / 512,
// windowed as y[n] * w[n]. Multiplying by 2^-9 is the same as dividing by
// 512, and negation commutes with rounding, so these are the imdct's and the
// window's values bit for bit. Each store entry is read once, for its
// output sample, before it takes the new frame's second half.
constexpr float UNFOLD_SCALE = 1.0f / 512.0f;  // exactly 2^-9

void overlap_add_portable(const float* b, float* store, int16_t* out) {
  for (int m = 0; m < 512; ++m) {
    const float y0 = b[512 + m] * UNFOLD_SCALE * codec_window[m];
    const float y1 = -b[1023 - m] * UNFOLD_SCALE * codec_window[512 + m];
    const float y2 = -b[511 - m] * UNFOLD_SCALE * codec_window[1024 + m];
    const float y3 = -b[m] * UNFOLD_SCALE * codec_window[1536 + m];
    // The sums of the two floats are formed in double.
    out[m] = round_to_pcm16(static_cast<double>(store[m]) + static_cast<double>(y0));
    out[512 + m] = round_to_pcm16(static_cast<double>(store[512 + m]) + static_cast<double>(y1));
    store[m] = y2;
    store[512 + m] = y3;
  }
}

#if defined(__x86_64__)

// The same, eight samples per step: the window product in float, the sum in
// double, and round_to_pcm16 as: clamp to -32767..32767 first (MAXPD passes
// on its second operand for NaN, so NaN becomes -32767), then add 0.5 with
// the value's sign and truncate. Inside the clamp range adding +-0.5 and
// truncating rounds half away from zero to a result that needs no clip, and
// outside it the clamped value gives the clip value; -0 gives 0 either way.
__attribute__((target("avx2"))) inline __m128i round_clip(__m256d v) {
  const __m256d clamped =
      _mm256_min_pd(_mm256_max_pd(v, _mm256_set1_pd(PCM16_MIN)), _mm256_set1_pd(PCM16_MAX));
  const __m256d half = _mm256_or_pd(_mm256_and_pd(clamped, _mm256_set1_pd(-0.0)), _mm256_set1_pd(0.5));
  return _mm256_cvttpd_epi32(_mm256_add_pd(clamped, half));
}

// Eight output samples: the windowed values' sums with the store, rounded.
__attribute__((target("avx2"))) inline void emit_samples(__m256 windowed, const float* held, int16_t* samples) {
  const __m256 previous = _mm256_loadu_ps(held);
  const __m256d lo = _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(previous)),
                                   _mm256_cvtps_pd(_mm256_castps256_ps128(windowed)));
  const __m256d hi = _mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(previous, 1)),
                                   _mm256_cvtps_pd(_mm256_extractf128_ps(windowed, 1)));
  // Both halves lie within -32767..32767, so the packing saturates nothing.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(samples), _mm_packs_epi32(round_clip(lo), round_clip(hi)));
}

__attribute__((target("avx2"))) void overlap_add_avx2(const float* b, float* store, int16_t* out) {
  const __m256 scale = _mm256_set1_ps(UNFOLD_SCALE);
  const __m256 negative_scale = _mm256_set1_ps(-UNFOLD_SCALE);
  const __m256i reverse = _mm256_set_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int m = 0; m < 512; m += 8) {
    // b[512 + m ..], b[1023 - m - 7 ..] reversed, b[511 - m - 7 ..] reversed, b[m ..].
    const __m256 b0 = _mm256_loadu_ps(b + 512 + m);
    const __m256 b1 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(b + 1016 - m), reverse);
    const __m256 b2 = _mm256_permutevar8x32_ps(_mm256_loadu_ps(b + 504 - m), reverse);
    const __m256 b3 = _mm256_loadu_ps(b + m);
    // b * (-2^-9) is (-b) * 2^-9 exactly.
    const __m256 y0 = _mm256_mul_ps(_mm256_mul_ps(b0, scale), _mm256_loadu_ps(codec_window + m));
    const __m256 y1 = _mm256_mul_ps(_mm256_mul_ps(b1, negative_scale), _mm256_loadu_ps(codec_window + 512 + m));
    const __m256 y2 = _mm256_mul_ps(_mm256_mul_ps(b2, negative_scale), _mm256_loadu_ps(codec_window + 1024 + m));
    const __m256 y3 = _mm256_mul_ps(_mm256_mul_ps(b3, negative_scale), _mm256_loadu_ps(codec_window + 1536 + m));
    emit_samples(y0, store + m, out + m);
    emit_samples(y1, store + 512 + m, out + 512 + m);
    _mm256_storeu_ps(store + m, y2);
    _mm256_storeu_ps(store + 512 + m, y3);
  }
}

// The same, sixteen samples per step in 512-bit registers.
// (GCC 12 takes the undefined lanes its own 512-bit intrinsics start from
// for uninitialized values.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f"))) inline __m256i round_clip8(__m512d v) {
  const __m512d clamped =
      _mm512_min_pd(_mm512_max_pd(v, _mm512_set1_pd(PCM16_MIN)), _mm512_set1_pd(PCM16_MAX));
  const __m512i sign = _mm512_and_epi64(_mm512_castpd_si512(clamped), _mm512_set1_epi64(INT64_MIN));
  const __m512d half = _mm512_castsi512_pd(_mm512_or_epi64(sign, _mm512_castpd_si512(_mm512_set1_pd(0.5))));
  return _mm512_cvttpd_epi32(_mm512_add_pd(clamped, half));
}

// Sixteen output samples: the windowed values' sums with the store, rounded.
__attribute__((target("avx512f"))) inline void emit_samples16(__m512 windowed, const float* held, int16_t* samples) {
  const __m512 previous = _mm512_loadu_ps(held);
  const __m512d lo = _mm512_add_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(previous)),
                                   _mm512_cvtps_pd(_mm512_castps512_ps256(windowed)));
  const __m512d hi = _mm512_add_pd(
      _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(previous), 1))),
      _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(windowed), 1))));
  const __m512i both = _mm512_inserti64x4(_mm512_castsi256_si512(round_clip8(lo)), round_clip8(hi), 1);
  // Every value lies within -32767..32767, so the narrowing saturates nothing.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(samples), _mm512_cvtsepi32_epi16(both));
}

__attribute__((target("avx512f"))) void overlap_add_avx512(const float* b, float* store, int16_t* out) {
  const __m512 scale = _mm512_set1_ps(UNFOLD_SCALE);
  const __m512 negative_scale = _mm512_set1_ps(-UNFOLD_SCALE);
  const __m512i reverse = _mm512_set_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  for (int m = 0; m < 512; m += 16) {
    // b[512 + m ..], b[1023 - m - 15 ..] reversed, b[511 - m - 15 ..] reversed, b[m ..].
    const __m512 b0 = _mm512_loadu_ps(b + 512 + m);
    const __m512 b1 = _mm512_permutexvar_ps(reverse, _mm512_loadu_ps(b + 1008 - m));
    const __m512 b2 = _mm512_permutexvar_ps(reverse, _mm512_loadu_ps(b + 496 - m));
    const __m512 b3 = _mm512_loadu_ps(b + m);
    // b * (-2^-9) is (-b) * 2^-9 exactly.
    const __m512 y0 = _mm512_mul_ps(_mm512_mul_ps(b0, scale), _mm512_loadu_ps(codec_window + m));
    const __m512 y1 = _mm512_mul_ps(_mm512_mul_ps(b1, negative_scale), _mm512_loadu_ps(codec_window + 512 + m));
    const __m512 y2 = _mm512_mul_ps(_mm512_mul_ps(b2, negative_scale), _mm512_loadu_ps(codec_window + 1024 + m));
    const __m512 y3 = _mm512_mul_ps(_mm512_mul_ps(b3, negative_scale), _mm512_loadu_ps(codec_window + 1536 + m));
    emit_samples16(y0, store + m, out + m);
    emit_samples16(y1, store + 512 + m, out + 512 + m);
    _mm512_storeu_ps(store + m, y2);
    _mm512_storeu_ps(store + 512 + m, y3);
  }
}
#pragma GCC diagnostic pop

#endif

void overlap_add(const float* b, float* store, int16_t* out) {
#if defined(__x86_64__)
  if (simd_level() >= SimdLevel::avx512) {
    overlap_add_avx512(b, store, out);
    return;
  }
  if (simd_kernels_enabled()) {
    overlap_add_avx2(b, store, out);
    return;
  }
#endif
  overlap_add_portable(b, store, out);
}

}  // namespace

void overlap_store_clear() {
  for (auto& channel : overlap_store.samples) std::fill(std::begin(channel), std::end(channel), 0.0f);
}

int16_t round_to_pcm16(double value) {
  // NaN (from infinities of a damaged stream) gets a fixed value.
  if (std::isnan(value)) return PCM16_MIN;
  const double rounded = value >= 0.0 ? value + 0.5 : value - 0.5;
  // Clip in double before converting, so any magnitude converts safely.
  if (rounded >= PCM16_MAX) return PCM16_MAX;
  if (rounded <= PCM16_MIN) return PCM16_MIN;
  return static_cast<int16_t>(static_cast<int32_t>(rounded));
}

void synthesize_pair(int p, float* frame_a, float* frame_b, int16_t* out_a, int16_t* out_b) {
  assert(p >= 0 && p + 1 < MAX_CHANNELS);
  // The DCT-IV of each channel in place (the imdct's core), then its
  // unfolding, window and overlap-add in one pass.
  dct4_core(&codec_plan, frame_a);
  dct4_core(&codec_plan, frame_b);
  overlap_add(frame_a, overlap_store.samples[p], out_a);
  overlap_add(frame_b, overlap_store.samples[p + 1], out_b);
}
