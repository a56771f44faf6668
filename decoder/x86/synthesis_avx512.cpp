// AVX-512 kernel of the synthesis: the overlap-add sixteen samples per
// step, each lane as in the AVX2 kernel, which gives the portable loop's
// samples and store exactly.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

#include "common/mdct.h"
#include "decoder/synthesis_kernels.h"

// (GCC 12 takes the undefined lanes its own 512-bit intrinsics start from
// for uninitialized values.)
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // a GCC-only group
#endif
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace {

// Clamped, rounded half away from zero and truncated, as round_clip of the
// AVX2 kernel.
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

}  // namespace

const SynthesisKernels SYNTHESIS_KERNELS_AVX512 = {
    overlap_add_avx512,
};

#pragma GCC diagnostic pop

#endif
