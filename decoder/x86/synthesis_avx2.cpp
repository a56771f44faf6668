// AVX2 kernel of the synthesis: the overlap-add eight samples per step,
// the window product in float and the sum with the store in double, as the
// portable loop forms them, rounded and clipped to its samples exactly.
#if defined(__x86_64__)

#include <immintrin.h>

#include <cstdint>

#include "common/mdct.h"
#include "decoder/synthesis_kernels.h"

namespace {

// The overlap-add eight samples per step: the window product in float, the
// sum in double, and round_to_pcm16 as: clamp to -32767..32767 first (MAXPD
// passes on its second operand for NaN, so NaN becomes -32767), then add 0.5
// with the value's sign and truncate. Inside the clamp range adding +-0.5 and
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

}  // namespace

const SynthesisKernels SYNTHESIS_KERNELS_AVX2 = {
    overlap_add_avx2,
};

#endif
