// Synthesis: imdct, window, overlap-add with the store, round and clip.
#include "decoder/synthesis.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "common/cpu_features.h"
#include "common/mdct.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

OverlapStore overlap_store;

namespace {

constexpr int32_t PCM16_MAX = 32767;
constexpr int32_t PCM16_MIN = -32767;  // -32768 is never produced

// Windowed overlap-add of one channel whose frame holds the imdct output.
void overlap_add_portable(float* frame, float* store, int16_t* out) {
  for (int i = 0; i < FRAME_LENGTH; ++i) frame[i] = frame[i] * codec_window[i];
  for (int j = 0; j < BLOCK_LENGTH; ++j) {
    // The sum of the two floats is formed in double.
    out[j] = round_to_pcm16(static_cast<double>(store[j]) + static_cast<double>(frame[j]));
  }
  std::copy(frame + BLOCK_LENGTH, frame + FRAME_LENGTH, store);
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

__attribute__((target("avx2"))) void overlap_add_avx2(float* frame, float* store, int16_t* out) {
  for (int j = 0; j < BLOCK_LENGTH; j += 8) {
    const __m256 windowed = _mm256_mul_ps(_mm256_loadu_ps(frame + j), _mm256_loadu_ps(codec_window + j));
    const __m256 previous = _mm256_loadu_ps(store + j);
    const __m256d lo = _mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(previous)),
                                     _mm256_cvtps_pd(_mm256_castps256_ps128(windowed)));
    const __m256d hi = _mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(previous, 1)),
                                     _mm256_cvtps_pd(_mm256_extractf128_ps(windowed, 1)));
    // Both halves lie within -32767..32767, so the packing saturates nothing.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm_packs_epi32(round_clip(lo), round_clip(hi)));
    _mm256_storeu_ps(frame + j, windowed);
  }
  for (int j = BLOCK_LENGTH; j < FRAME_LENGTH; j += 8) {
    const __m256 windowed = _mm256_mul_ps(_mm256_loadu_ps(frame + j), _mm256_loadu_ps(codec_window + j));
    _mm256_storeu_ps(frame + j, windowed);
    _mm256_storeu_ps(store + j - BLOCK_LENGTH, windowed);
  }
}

#endif

void overlap_add(float* frame, float* store, int16_t* out) {
#if defined(__x86_64__)
  if (simd_kernels_enabled()) {
    overlap_add_avx2(frame, store, out);
    return;
  }
#endif
  overlap_add_portable(frame, store, out);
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
  imdct(frame_a);
  imdct(frame_b);
  overlap_add(frame_a, overlap_store.samples[p], out_a);
  overlap_add(frame_b, overlap_store.samples[p + 1], out_b);
}
