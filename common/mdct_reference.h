// The transforms by their defining sums, in double: slow, plain, and the
// yardstick the fast transforms are tested and measured against.
#pragma once

#include "common/mdct.h"

// -cos(pi/1024 (n + 512.5)(k + 1/2)): the MDCT kernel with its inverted
// sign, n < 2048, k < 1024.
double mdct_kernel_reference(int n, int k);

// out[k] = -sum_n in[n] cos(pi/1024 (n + 1/2)(k + 1/2)), n, k < 1024: the
// negated DCT-IV that dct4_core computes.
void dct4_reference(const double* in, double* out);

// out[n] = (1/512) sum_k X[k] * mdct_kernel_reference(n, k), n < 2048,
// k < 1024: the unwindowed time signal imdct gives for the coefficients X.
void imdct_reference(const float* coefficients, double* out);

// out[k] = -sum_n w[n] frame[n] cos(pi/1024 (n + 512.5)(k + 1/2)), n < 2048,
// k < 1024, with w the codec window: the coefficients mdct_forward gives for
// the frame of the previous and the new block.
void mdct_reference(const double* frame, double* out);

// The unscaled forward DFT of n complex values (interleaved re, im):
// out[k] = sum_i in[i] e^(-2 pi i k / n), each term in double.
void dft_reference(const float* in, int n, double* out);

// The FFT butterflies as first written: one at a time, each twiddle read
// from the plan's float tables with its stage's stride, every product and
// sum in double, rounded to float once per stored value. fft_butterflies
// gives exactly these bits.
void fft_butterflies_reference(const MdctPlan& plan, float* data);
