// The prediction filter's sums by their definitions: long double, in the
// defined order, one value at a time; and Levinson-Durbin as the plain
// recursion reads. The yardstick the fast code is tested against.
#pragma once

#include "encoder/prediction_filter.h"

// r[i] = float of the long double sum of x[j] * x[j + i] over
// j = 0..n - 1 - i, j ascending, for i = 0..16 (0 for i >= n).
void spectral_autocorrelation_reference(const float* x, int n, float r[FILTER_COEFFICIENT_COUNT]);

// apply_analysis_filter by its definition: with o the unfiltered input and
// s the first bin of FILTER_FIRST_BAND, x[j] = float of the long double
// o[j] + sum of a[m] * o[j - m] for m = 1..min(order, j - s), j = s + 1 ..
// 1023; order 1..16.
void apply_analysis_filter_reference(int order, const float* a, float* x);

// Levinson-Durbin with every predictor update from a copy of the old
// values; the same precision rules as levinson_durbin (no degenerate-input
// handling: r must give |k| < 1 throughout).
double levinson_durbin_reference(const float r[FILTER_COEFFICIENT_COUNT], float k[FILTER_COEFFICIENT_COUNT]);
