// Window and transform: the 2048-point Kaiser-Bessel-derived window, the
// radix-2 complex FFT, the 1024-point DCT-IV built on a 512-point FFT, and
// the forward and inverse MDCT (hop 1024, sign-inverted, unnormalised).
// The plan and window are process-wide and read-only once built; the
// history belongs to each stream.
#pragma once

#include <cstdint>
#include <vector>

#include "common/stream_format.h"

// Tables for one frame length N: an N/4-point complex FFT with its twiddles
// and bit-reversal permutation, and two complex scratch arrays. Complex
// values are interleaved (real, imaginary).
struct MdctPlan {
  int32_t fft_length = 0;
  std::vector<float> cos_table;    // fft_length / 2 entries
  std::vector<float> sin_table;    // fft_length / 2 entries
  std::vector<int32_t> bit_reverse;  // fft_length entries
  // The same twiddles laid out per butterfly stage: the stage whose
  // butterflies span `half` points reads entries half .. 2 * half - 1
  // (cos_table[j * fft_length / (2 * half)] for j < half), as doubles.
  std::vector<double> stage_cos;   // fft_length entries (entry 0 unused)
  std::vector<double> stage_sin;
  // The same per stage as (re, im) lane pairs for two butterflies at a time:
  // entries 2 * (half + j) and 2 * (half + j) + 1 hold cos, cos and sin,
  // -sin of butterfly j of that stage.
  std::vector<double> stage_cos_pairs;  // 2 * fft_length entries
  std::vector<double> stage_sin_pairs;
};

extern float codec_window[FRAME_LENGTH];
extern MdctPlan codec_plan;  // frame length 2048, built by mdct_init

// The encoder's transform history of one stream: the previous block of each
// channel slot, unwindowed. Starts silent.
struct MdctHistory {
  float block[MAX_CHANNELS][BLOCK_LENGTH] = {};
};

MdctPlan mdct_plan_create(int32_t frame_length);
void build_codec_window();
double bessel_i0(double x);

// Builds codec_window and codec_plan (in that order) and the DCT-IV
// twiddles, once per process: later calls, also from other threads at the
// same time, return when they are built. They are never written again.
void mdct_init();

// In-place bit-reversal reordering of fft_length complex values.
void fft_permute(const MdctPlan& plan, float* data);
// In-place unscaled forward DFT of bit-reversed data.
void fft_butterflies(const MdctPlan& plan, float* data);
// Negated, unscaled DCT-IV of the 1024 floats in data, in place (scratch on
// the stack). Only valid for codec_plan.
void dct4_core(const MdctPlan& plan, float* data);
// The two twiddle rotations of dct4_core around its 512-point FFT:
// data[1024] -> z (512 interleaved complex points), and z -> data[1024]
// with the negation. data and z must not overlap.
void dct4_pre_rotation(const float* data, float* z);
void dct4_post_rotation(const float* z, float* data);

// frame: caller's float[2048]. samples: the channel's new block, count valid
// (0..1024), the rest taken as zero. On return frame[0..1023] holds the
// block's MDCT coefficients; frame[1024..2047] is clobbered. Updates
// history->block[channel].
void mdct_forward(MdctHistory* history, int channel, float* frame, const int16_t* samples, int count);
// buffer: float[2048], first 1024 entries the coefficients; on return all
// 2048 entries hold the unwindowed time signal of the frame.
void imdct(float* buffer);
