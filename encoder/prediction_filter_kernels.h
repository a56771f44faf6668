// The prediction filter's loops that have vector versions: one table of
// entry points per kernel level (prediction_filter.cpp holds the portable
// ones and picks the table, encoder/x86/ the vector ones). Every entry
// gives the portable entry's exact bits.
#pragma once

#include "encoder/prediction_filter.h"

// Autocorrelation estimates: each lag is a chain of up to 1024 long double
// additions. Products of floats are exact in double, so a double sum S' in
// any order lies within n 2^-53 P of the exact sum, and the long double one
// within n 2^-64 P, P = sum of |products| of the lag. Every lag's P is at
// most the sum of squares E (|a b| <= (a^2 + b^2) / 2, each square counted
// at most once from either side), and lag 0's estimate E' of E, a sum of n
// non-negative terms, is at least E (1 - 2^-43). When S' -+
// AUTOCORRELATION_MARGIN E' (more than both errors, for n <= 1024) round
// to the same float, bit for bit and not NaN, the long double sum rounds to
// it too; otherwise the lag is summed as defined. (A zero margin means
// every value is a zero, and S' = +0 is what the defined sum gives.)
constexpr double AUTOCORRELATION_MARGIN = 0x1p-41;

// Analysis filter estimates: every term (o[j] and the products of floats)
// is exact in double, so with at most 17 terms the estimate lies within
// 17 2^-53 P of the exact sum and the long double sum within 17 2^-64 P,
// P = sum of |terms|. When the estimate -+ ANALYSIS_MARGIN P round to the
// same float (bit for bit, not NaN), so does the long double sum; otherwise
// the bin is summed as defined. (A zero margin means every term is a zero;
// both sums then start from o[j] and keep its zero.)
constexpr double ANALYSIS_MARGIN = 0x1p-47;

// Lags are estimated in two groups, each in one pass over the region.
constexpr int LAG_GROUP_SPLIT = 9;  // lags 0..8, then 9..16

struct PredictionFilterKernels {
  // sums[i], i = 0..16: the double sum of xd[j] * xd[j + i] over
  // j < n - i, in the kernel's own order of addition; 16 < n <= 1024.
  void (*lag_sums)(const double* xd, int n, double sums[FILTER_COEFFICIENT_COUNT]);
  // Bins j = first, first + 4, ... while j + 4 <= end, each with all
  // `order` taps: x[j] from its double estimate (ad, od: a and o in double)
  // where ANALYSIS_MARGIN settles it, else as defined
  // (prediction_analysis_bin). Returns the first bin not done.
  int (*analysis_bins)(const double* ad, const double* od, const float* a, const float* o, int first, int end,
                       int order, float* x);
};

extern const PredictionFilterKernels PREDICTION_FILTER_KERNELS_PORTABLE;
#if defined(__x86_64__)
extern const PredictionFilterKernels PREDICTION_FILTER_KERNELS_AVX2;
#endif

// The active level's table.
const PredictionFilterKernels& prediction_filter_kernels();

// Shared by the portable code and the vector kernels, defined in
// prediction_filter.cpp:

// Bin j of the analysis filter as defined: long double from o[j], m
// ascending over `taps` taps.
float prediction_analysis_bin(const float* a, const float* o, int j, int taps);

// The portable lag sums, which the vector versions use for short regions.
void prediction_lag_sums_portable(const double* xd, int n, double sums[FILTER_COEFFICIENT_COUNT]);
