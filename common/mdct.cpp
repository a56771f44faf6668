// Window and transform: Kaiser-Bessel-derived window, radix-2 decimation-in-
// time FFT, a 1024-point DCT-IV computed as a 512-point complex FFT between
// two twiddle rotations, and the forward and inverse MDCT folded onto it.
// Every rounding step is fixed so that both programs get identical bits.
// The loops with vector versions (butterflies, rotations) are chosen once
// per loop from the kernel table (mdct_kernels.h); the portable ones here
// define them.
#include "common/mdct.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <mutex>

#include "common/cpu_features.h"
#include "common/mdct_kernels.h"

float codec_window[FRAME_LENGTH];
MdctPlan codec_plan;

namespace {

constexpr double KAISER_ALPHA_PI = 15.707963267948966;  // 5 pi
constexpr float TWO_PI_SINGLE = 6.2831855f;             // 2 pi rounded to float

// Angle phi_m = 2 pi (m + 1/8) / 2048: starts at 2 pi / 16384 and advances
// by 2 pi / 2048 per point. The pre-rotation starts from the exact start
// values, the post-rotation from those values rounded to float.
DctTwiddles make_dct_twiddles() {
  DctTwiddles t;
  const long double start = static_cast<long double>(TWO_PI_SINGLE) / 16384;
  const long double step = static_cast<long double>(TWO_PI_SINGLE) / 2048;
  const long double step_cos = cosl(step);
  const long double step_sin = sinl(step);
  const long double start_cos = cosl(start);
  const long double start_sin = sinl(start);

  auto rotate = [&](long double c, long double s, long double* cos_out, long double* sin_out) {
    for (int m = 0; m < DCT_FFT_LENGTH; ++m) {
      cos_out[m] = c;
      sin_out[m] = s;
      const long double next_c = c * step_cos - s * step_sin;
      const long double next_s = s * step_cos + c * step_sin;
      c = next_c;
      s = next_s;
    }
  };
  rotate(start_cos, start_sin, t.pre_cos, t.pre_sin);
  rotate(static_cast<float>(start_cos), static_cast<float>(start_sin), t.post_cos, t.post_sin);
  for (int m = 0; m < DCT_FFT_LENGTH; ++m) {
    t.pre_cos_d[m] = static_cast<double>(t.pre_cos[m]);
    t.pre_sin_d[m] = static_cast<double>(t.pre_sin[m]);
    t.post_cos_d[m] = static_cast<double>(t.post_cos[m]);
    t.post_sin_d[m] = static_cast<double>(t.post_sin[m]);
  }
  return t;
}

}  // namespace

const DctTwiddles& dct_twiddles() {
  static const DctTwiddles twiddles = make_dct_twiddles();
  return twiddles;
}

MdctPlan mdct_plan_create(int32_t frame_length) {
  MdctPlan plan;
  plan.fft_length = frame_length / 4;
  const int32_t half = plan.fft_length / 2;
  plan.cos_table.resize(half);
  plan.sin_table.resize(half);
  for (int32_t i = 0; i < half; ++i) {
    const long double angle =
        static_cast<long double>(i) * static_cast<long double>(TWO_PI_SINGLE) / plan.fft_length;
    plan.cos_table[i] = static_cast<float>(cosl(angle));
    plan.sin_table[i] = static_cast<float>(sinl(angle));
  }

  int bits = 0;
  for (int32_t rest = plan.fft_length - 1; rest > 0; rest >>= 1) ++bits;
  plan.bit_reverse.resize(plan.fft_length);
  for (int32_t i = 0; i < plan.fft_length; ++i) {
    int32_t reversed = 0;
    for (int b = 0; b < bits; ++b) reversed |= ((i >> b) & 1) << (bits - 1 - b);
    plan.bit_reverse[i] = reversed;
  }


  plan.stage_cos.assign(std::max<int32_t>(plan.fft_length, 1), 0.0);
  plan.stage_sin.assign(std::max<int32_t>(plan.fft_length, 1), 0.0);
  plan.stage_cos_pairs.assign(2 * static_cast<size_t>(std::max<int32_t>(plan.fft_length, 1)), 0.0);
  plan.stage_sin_pairs.assign(2 * static_cast<size_t>(std::max<int32_t>(plan.fft_length, 1)), 0.0);
  for (int32_t h = 1; h < plan.fft_length; h *= 2) {
    const int32_t stride = plan.fft_length / (2 * h);
    for (int32_t j = 0; j < h; ++j) {
      plan.stage_cos[h + j] = plan.cos_table[j * stride];
      plan.stage_sin[h + j] = plan.sin_table[j * stride];
      plan.stage_cos_pairs[2 * (h + j)] = plan.stage_cos[h + j];
      plan.stage_cos_pairs[2 * (h + j) + 1] = plan.stage_cos[h + j];
      plan.stage_sin_pairs[2 * (h + j)] = plan.stage_sin[h + j];
      plan.stage_sin_pairs[2 * (h + j) + 1] = -plan.stage_sin[h + j];
    }
  }
  return plan;
}

double bessel_i0(double x) {
  // Power series sum_k ((x/2)^k / k!)^2; all terms are positive, so stopping
  // once a term drops below 1e-17 of the sum leaves a relative error near
  // double rounding for every x the window uses (x <= 5 pi).
  const double quarter_x2 = x * x / 4.0;
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k < 500; ++k) {
    term *= quarter_x2 / (static_cast<double>(k) * k);
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

void build_codec_window() {
  float cumulative[BLOCK_LENGTH];
  double sum = 0.0;
  for (int n = 0; n < BLOCK_LENGTH; ++n) {
    const double x = n / 512.0 - 1.0;
    sum += bessel_i0(KAISER_ALPHA_PI * std::sqrt(1.0 - x * x));
    cumulative[n] = static_cast<float>(sum);
  }
  // The kernel's last point (x = 1) is I0(0) = 1.
  const double total = sum + 1.0;
  for (int n = 0; n < BLOCK_LENGTH; ++n) {
    const float w = static_cast<float>(std::sqrt(static_cast<double>(cumulative[n]) / total));
    codec_window[n] = w;
    codec_window[FRAME_LENGTH - 1 - n] = w;
  }
}

void mdct_init() {
  static std::once_flag built;
  std::call_once(built, [] {
    build_codec_window();
    codec_plan = mdct_plan_create(FRAME_LENGTH);
    dct_twiddles();
  });
}

void fft_permute(const MdctPlan& plan, float* data) {
  for (int32_t i = 0; i < plan.fft_length; ++i) {
    const int32_t r = plan.bit_reverse[i];
    if (r > i) {
      std::swap(data[2 * i], data[2 * r]);
      std::swap(data[2 * i + 1], data[2 * r + 1]);
    }
  }
}



namespace {

// One butterfly: t = b * e^(-i theta), kept in double until the two sums
// are stored.
inline void butterfly(double c, double s, float* a, float* b) {
  const double t_re = c * b[0] + s * b[1];
  const double t_im = c * b[1] - s * b[0];
  const double a_re = a[0];
  const double a_im = a[1];
  b[0] = static_cast<float>(a_re - t_re);
  b[1] = static_cast<float>(a_im - t_im);
  a[0] = static_cast<float>(a_re + t_re);
  a[1] = static_cast<float>(a_im + t_im);
}

void butterflies_portable(const MdctPlan& plan, float* data, int32_t first_half) {
  const int32_t n = plan.fft_length;
  for (int32_t half = first_half; half < n; half *= 2) {
    for (int32_t g = 0; g < n; g += 2 * half) {
      for (int32_t j = 0; j < half; ++j) {
        butterfly(plan.stage_cos[half + j], plan.stage_sin[half + j], data + 2 * (g + j),
                  data + 2 * (g + j + half));
      }
    }
  }
}

void pre_rotation_portable(const DctTwiddles& tw, const float* data, float* z, const int32_t* order) {
  for (int m = 0; m < DCT_FFT_LENGTH; ++m) pre_rotate_point(tw, m, data, z + 2 * (order ? order[m] : m));
}

int32_t pre_rotation_fft_order_portable(const DctTwiddles& tw, const float* data, float* z,
                                        const int32_t* bit_reverse) {
  pre_rotation_portable(tw, data, z, bit_reverse);
  return 1;
}

void post_rotation_portable(const DctTwiddles& tw, const float* z, float* data) {
  for (int m = 0; m < DCT_FFT_LENGTH; ++m) {
    post_rotate_point(tw, m, z, &data[2 * m], &data[DCT_LENGTH - 1 - 2 * m]);
  }
}

#if defined(__x86_64__)
constexpr const MdctKernels* MDCT_KERNELS_BY_LEVEL[SIMD_LEVEL_COUNT] = {
    &MDCT_KERNELS_PORTABLE, &MDCT_KERNELS_AVX2, &MDCT_KERNELS_AVX512};
#else
constexpr const MdctKernels* MDCT_KERNELS_BY_LEVEL[SIMD_LEVEL_COUNT] = {
    &MDCT_KERNELS_PORTABLE, &MDCT_KERNELS_PORTABLE, &MDCT_KERNELS_PORTABLE};
#endif

}  // namespace

const MdctKernels MDCT_KERNELS_PORTABLE = {
    butterflies_portable,
    pre_rotation_portable,
    pre_rotation_fft_order_portable,
    post_rotation_portable,
};

const MdctKernels& mdct_kernels() { return active_kernels(MDCT_KERNELS_BY_LEVEL); }

void fft_butterflies(const MdctPlan& plan, float* data) { mdct_kernels().butterflies(plan, data, 1); }

void dct4_pre_rotation(const float* data, float* z) {
  mdct_kernels().pre_rotation(dct_twiddles(), data, z, nullptr);
}

void dct4_post_rotation(const float* z, float* data) { mdct_kernels().post_rotation(dct_twiddles(), z, data); }

void dct4_core(const MdctPlan& plan, float* data) {
  assert(plan.fft_length == DCT_FFT_LENGTH);
  const MdctKernels& kernels = mdct_kernels();
  const DctTwiddles& tw = dct_twiddles();
  alignas(64) float z[2 * DCT_FFT_LENGTH];
  // Pre-rotation: pair u[2m] with u[1023 - 2m] as one complex point, and the
  // FFT's bit-reversal permutation with it: each point is stored straight at
  // its bit-reversed position. (Some levels run the first butterfly stage
  // there too.)
  const int32_t first_half = kernels.pre_rotation_fft_order(tw, data, z, plan.bit_reverse.data());
  // The FFT's butterflies, from the first stage not yet run.
  kernels.butterflies(plan, z, first_half);
  // Post-rotation and negation, spreading each point back to both ends.
  kernels.post_rotation(tw, z, data);
}

void mdct_forward(MdctHistory* histories, int channel, float* frame, const int16_t* samples, int count) {
  assert(channel >= 0 && channel < MAX_CHANNELS);
  count = std::clamp(count, 0, BLOCK_LENGTH);
  float* history = histories->block[channel];

  // Previous block, then the new one zero-padded; the new block becomes the
  // history before windowing.
  std::copy(history, history + BLOCK_LENGTH, frame);
  for (int i = 0; i < count; ++i) frame[BLOCK_LENGTH + i] = static_cast<float>(samples[i]);
  for (int i = count; i < BLOCK_LENGTH; ++i) frame[BLOCK_LENGTH + i] = 0.0f;
  std::copy(frame + BLOCK_LENGTH, frame + FRAME_LENGTH, history);

  for (int n = 0; n < FRAME_LENGTH; ++n) frame[n] = frame[n] * codec_window[n];

  // Fold the 2048 windowed samples into the 1024-point DCT-IV input.
  alignas(64) float u[BLOCK_LENGTH];
  for (int m = 0; m < 512; ++m) {
    u[m] = -frame[1535 - m] - frame[1536 + m];
    u[512 + m] = frame[m] - frame[1023 - m];
  }

  dct4_core(codec_plan, u);
  std::copy(u, u + BLOCK_LENGTH, frame);
}

void imdct(float* buffer) {
  alignas(64) float b[BLOCK_LENGTH];
  std::copy(buffer, buffer + BLOCK_LENGTH, b);
  dct4_core(codec_plan, b);

  // Unfold to 2048 samples; dividing by 512 is exact (a power of two).
  for (int m = 0; m < 512; ++m) {
    buffer[m] = b[512 + m] / 512.0f;
    buffer[512 + m] = -b[1023 - m] / 512.0f;
    buffer[1024 + m] = -b[511 - m] / 512.0f;
    buffer[1536 + m] = -b[m] / 512.0f;
  }
}
