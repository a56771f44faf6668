// Synthesis: inverse transform, window, overlap-add with the store, round
// and clip.
#include "decoder/synthesis.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>

#include "common/cpu_features.h"
#include "common/mdct.h"
#include "decoder/synthesis_kernels.h"

namespace {

// The inverse transform's unfolding (with its scale 1/512), the window and
// the overlap-add of one channel in one pass, from the DCT-IV output b of
// the channel's coefficients: the frame sample n is
//   y[m] = b[512 + m] / 512,  y[512 + m] = -b[1023 - m] / 512,
//   y[1024 + m] = -b[511 - m] / 512,  y[1536 + m] = -b[m] / 512,
// windowed as y[n] * w[n]. Multiplying by 2^-9 is the same as dividing by
// 512, and negation commutes with rounding, so these are the imdct's and the
// window's values bit for bit. Each store entry is read once, for its
// output sample, before it takes the new frame's second half.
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
constexpr const SynthesisKernels* SYNTHESIS_KERNELS_BY_LEVEL[SIMD_LEVEL_COUNT] = {
    &SYNTHESIS_KERNELS_PORTABLE, &SYNTHESIS_KERNELS_AVX2, &SYNTHESIS_KERNELS_AVX512};
#else
constexpr const SynthesisKernels* SYNTHESIS_KERNELS_BY_LEVEL[SIMD_LEVEL_COUNT] = {
    &SYNTHESIS_KERNELS_PORTABLE, &SYNTHESIS_KERNELS_PORTABLE, &SYNTHESIS_KERNELS_PORTABLE};
#endif

}  // namespace

const SynthesisKernels SYNTHESIS_KERNELS_PORTABLE = {
    overlap_add_portable,
};

const SynthesisKernels& synthesis_kernels() { return active_kernels(SYNTHESIS_KERNELS_BY_LEVEL); }

void overlap_store_clear(OverlapStore* store) {
  for (auto& channel : store->samples) std::fill(std::begin(channel), std::end(channel), 0.0f);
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

void synthesize_pair(OverlapStore* store, int p, float* frame_a, float* frame_b, int16_t* out_a,
                     int16_t* out_b) {
  assert(p >= 0 && p + 1 < MAX_CHANNELS);
  // The DCT-IV of each channel in place (the imdct's core), then its
  // unfolding, window and overlap-add in one pass.
  dct4_core(codec_plan, frame_a);
  dct4_core(codec_plan, frame_b);
  const SynthesisKernels& kernels = synthesis_kernels();
  kernels.overlap_add(frame_a, store->samples[p], out_a);
  kernels.overlap_add(frame_b, store->samples[p + 1], out_b);
}
