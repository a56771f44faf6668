// Synthesis: imdct, window, overlap-add with the store, round and clip.
#include "decoder/synthesis.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "common/mdct.h"

OverlapStore overlap_store;

namespace {

constexpr int32_t PCM16_MAX = 32767;
constexpr int32_t PCM16_MIN = -32767;  // -32768 is never produced

// Windowed overlap-add of one channel whose frame holds the imdct output.
void overlap_add(float* frame, float* store, int16_t* out) {
  for (int i = 0; i < FRAME_LENGTH; ++i) frame[i] = frame[i] * codec_window[i];
  for (int j = 0; j < BLOCK_LENGTH; ++j) {
    // The sum of the two floats is formed in double.
    out[j] = round_to_pcm16(static_cast<double>(store[j]) + static_cast<double>(frame[j]));
  }
  std::copy(frame + BLOCK_LENGTH, frame + FRAME_LENGTH, store);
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
