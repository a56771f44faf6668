// The reconstruction's kernels: mid/side over a run of bins and the steady
// state of two channels' prediction filters side by side, as one table per
// kernel level, and what they share with the portable definitions in
// reconstruct.cpp. Internal to the reconstruction and its kernel files.
#pragma once

// The steady state of the all-pole filter forms each bin as
// y' = (x[j] - R) - a1 x[j-1], R the older taps in partial sums, and takes
// the defined value wherever y' cannot settle it. All products are exact in
// double (float times float), so R and the defined sum lie within
// 16 * 2^-53 * P of their exact values, P = sum of |a[m] x[j-m]|, and with
// the two subtractions (2^-53 of their operands each) y' and the defined
// difference lie within 2^-46 (|x[j]| + P) of each other. P <= A * W with
// A = sum of |a[m]| and W the largest |x| of the loop-order bins before j
// (bounded by the maxima of the current and the previous group of that many
// bins). When y' -+ 2^-46 (|x[j]| + A W) round to the same float (bit for
// bit, not NaN, and not with both ends zero by a zero margin, where the sign
// of a zero result is not settled), the defined value rounds to it too. NaN
// and infinities always take the defined path.
constexpr double FILTER_ESTIMATE_MARGIN = 0x1p-46;

// Bin j of the all-pole filter as defined: the taps 1..taps summed in double
// from 0 with m ascending, subtracted and rounded once. The steady states
// fall back on it.
inline float filtered_bin(const float* a, const float* x, int j, int taps) {
  double acc = 0.0;
  for (int m = 1; m <= taps; ++m) acc += static_cast<double>(a[m]) * static_cast<double>(x[j - m]);
  return static_cast<float>(static_cast<double>(x[j]) - acc);
}

// The reconstruction's loops at one kernel level. Every entry gives the
// portable entry's bits exactly.
struct ReconstructKernels {
  // Mid/side of bins first .. end - 1: a[i] <- a[i] + b[i] and
  // b[i] <- a[i] - b[i], from the old values, in float.
  void (*mid_side_bins)(float* a, float* b, int first, int end);
  // The steady state of the all-pole filters of two separate channels (a[l],
  // x[l], order[l] for l = 0, 1), bins steady .. 1023 in place, every bin
  // from steady on having all loop_order taps inside the filter region.
  // loop_order = max(order[0], order[1]), 1..MAX_FILTER_ORDER; the channel
  // of lower order has its taps padded with zeros.
  void (*filter_pair_steady_state)(int loop_order, const float* const* a, float* const* x, const int* order,
                                   int steady);
};

extern const ReconstructKernels RECONSTRUCT_KERNELS_PORTABLE;
#if defined(__x86_64__)
extern const ReconstructKernels RECONSTRUCT_KERNELS_AVX2;
#endif

// The table of the active kernel level.
const ReconstructKernels& reconstruct_kernels();
