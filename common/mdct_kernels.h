// The transform's kernels: its whole loops (FFT butterflies, the DCT-IV's
// two rotations) as one table per kernel level, and what the loops share
// with the portable definition in mdct.cpp (the rotation twiddles, the
// rotations point by point, the margin of their estimates). Internal to the
// transform and its kernel files.
#pragma once

#include <cstdint>

#include "common/mdct.h"

constexpr int DCT_LENGTH = 1024;  // values handled by dct4_core
constexpr int DCT_FFT_LENGTH = DCT_LENGTH / 2;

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

// Built on first use (mdct_init forces it), never per frame.
const DctTwiddles& dct_twiddles();

// The rotations of the DCT-IV as written: each output formed in long
// double from the float inputs and the long double twiddles, rounded once
// to float. The vector rotations fall back on them point by point.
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
constexpr double ROTATION_ESTIMATE_MARGIN = 0x1p-48;

// The transform's loops at one kernel level. Every entry gives the portable
// entry's bits exactly.
struct MdctKernels {
  // The butterfly stages of plan's FFT on bit-reversed data, in place, from
  // the stage whose butterflies span first_half points (1 for the whole FFT,
  // or the value pre_rotation_fft_order returned) to the last.
  void (*butterflies)(const MdctPlan& plan, float* data, int32_t first_half);
  // The DCT-IV pre-rotation: data[1024] -> 512 interleaved complex points,
  // point m (from data[2m] and data[1023 - 2m]) stored at position order[m]
  // of z, or at m when order is null. data and z must not overlap.
  void (*pre_rotation)(const DctTwiddles& tw, const float* data, float* z, const int32_t* order);
  // The pre-rotation into the FFT's bit-reversed order (bit_reverse: the
  // 512-point plan's permutation), which makes the array fft_permute would,
  // and, at levels that fuse them, the FFT's first butterfly stages. Returns
  // the first_half at which the butterflies go on (1 when no stage ran).
  int32_t (*pre_rotation_fft_order)(const DctTwiddles& tw, const float* data, float* z,
                                    const int32_t* bit_reverse);
  // The DCT-IV post-rotation with its negation: 512 points z -> data[1024],
  // each point spread to both ends (data[2m] and data[1023 - 2m]).
  void (*post_rotation)(const DctTwiddles& tw, const float* z, float* data);
};

extern const MdctKernels MDCT_KERNELS_PORTABLE;
#if defined(__x86_64__)
extern const MdctKernels MDCT_KERNELS_AVX2;
extern const MdctKernels MDCT_KERNELS_AVX512;

// Shared by the two vector levels (defined with the AVX2 kernels): the
// butterfly stages of half = first_half .. until_half - 1, two butterflies
// at a time, the first stage (half 1) four at a time in float; plans of
// 8 points or more. The AVX-512 butterflies run their stages below half 4
// with it.
void butterfly_stages_avx2(const MdctPlan& plan, float* data, int32_t first_half, int32_t until_half);
// The post-rotation's outputs to their places: data[2k] = front[k] and
// data[2k + 1] = back[511 - k] (back[m] belongs at data[1023 - 2m]). front
// and back 32-byte aligned.
void spread_front_back_avx2(const float* front, const float* back, float* data);
#endif

// The table of the active kernel level.
const MdctKernels& mdct_kernels();
