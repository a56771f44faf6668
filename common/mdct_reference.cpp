/*
 * Evaluates the MDCT, inverse MDCT, negated DCT-IV and DFT straight from their sums in double,
 * plus the FFT butterflies one at a time. The three cosine kernels share one cosine table indexed
 * by an exactly reduced angle, so no large argument reaches std::cos. fft_butterflies_reference
 * expects bit-reversed input from fft_permute and a plan from mdct_plan_create.
 */
#include "common/mdct_reference.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr double PI = 3.14159265358979323846;

// cos(pi * p / 4096) for p = 0 .. 8191: every kernel below has an angle that
// is an integer multiple of pi / 4096, so the index is reduced exactly.
const std::vector<double>& cos_4096() {
  // Built once on first call; 8192 entries cover one full turn, so index p and p + 8192 name the
  // same angle.
  static const std::vector<double> table = [] {
    std::vector<double> t(8192);
    for (int p = 0; p < 8192; ++p) t[p] = std::cos(PI * p / 4096.0);
    return t;
  }();
  return table;
}

}  // namespace

double mdct_kernel_reference(int n, int k) {
  // pi/1024 (n + 512.5)(k + 1/2) equals pi/4096 (2n + 1025)(2k + 1); for n = 0, k = 0 that is p =
  // 1025.
  const int64_t p = static_cast<int64_t>(2 * n + 1025) * (2 * k + 1) % 8192;
  return -cos_4096()[p];
}

void dct4_reference(const double* in, double* out) {
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    double sum = 0.0;
    // The largest product, 2047 * 2047, fits in int before the reduction.
    for (int n = 0; n < BLOCK_LENGTH; ++n) sum -= in[n] * cos_4096()[(2 * n + 1) * (2 * k + 1) % 8192];
    out[k] = sum;
  }
}

void imdct_reference(const float* coefficients, double* out) {
  for (int n = 0; n < FRAME_LENGTH; ++n) {
    double sum = 0.0;
    for (int k = 0; k < BLOCK_LENGTH; ++k) sum += coefficients[k] * mdct_kernel_reference(n, k);
    // Same 1/512 scale that imdct applies.
    out[n] = sum / 512;
  }
}

void mdct_reference(const double* frame, double* out) {
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    double sum = 0.0;
    for (int n = 0; n < FRAME_LENGTH; ++n) {
      sum += static_cast<double>(codec_window[n]) * frame[n] * mdct_kernel_reference(n, k);
    }
    out[k] = sum;
  }
}

void dft_reference(const float* in, int n, double* out) {
  for (int k = 0; k < n; ++k) {
    double re = 0.0, im = 0.0;
    for (int i = 0; i < n; ++i) {
      // The angle reduced exactly to one turn before the cosine and sine.
      const double angle = 2.0 * PI * static_cast<double>(static_cast<int64_t>(i) * k % n) / n;
      re += in[2 * i] * std::cos(angle) + in[2 * i + 1] * std::sin(angle);
      im += in[2 * i + 1] * std::cos(angle) - in[2 * i] * std::sin(angle);
    }
    out[2 * k] = re;
    out[2 * k + 1] = im;
  }
}

void fft_butterflies_reference(const MdctPlan& plan, float* data) {
  const int32_t n = plan.fft_length;
  int32_t stride = n;
  for (int32_t half = 1; half < n; half *= 2) {
    // Halving before each stage gives stride n / (2 * half), the stage_cos layout; for n = 512 the
    // first stage reads only cos_table[0].
    stride /= 2;
    for (int32_t g = 0; g < n; g += 2 * half) {
      for (int32_t j = 0; j < half; ++j) {
        const double c = plan.cos_table[j * stride];
        const double s = plan.sin_table[j * stride];
        float* a = data + 2 * (g + j);
        float* b = data + 2 * (g + j + half);
        const double t_re = c * b[0] + s * b[1];
        const double t_im = c * b[1] - s * b[0];
        const double a_re = a[0];
        const double a_im = a[1];
        b[0] = static_cast<float>(a_re - t_re);
        b[1] = static_cast<float>(a_im - t_im);
        a[0] = static_cast<float>(a_re + t_re);
        a[1] = static_cast<float>(a_im + t_im);
      }
    }
  }
}
