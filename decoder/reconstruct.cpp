// Spectral reconstruction. Where a value is stored as float, it is formed
// in double and rounded once: the dequantized value, the noise-scaled bin,
// each filtered bin with its taps summed in ascending order.
#include "decoder/reconstruct.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/band_table.h"
#include "common/cpu_features.h"
#include "common/settle.h"
#include "common/stream_format.h"

// Overflowing double-to-float roundings (huge gains of a damaged stream)
// give infinities, as IEEE 754 defines.
static_assert(std::numeric_limits<float>::is_iec559);

namespace {

// The single-precision 4/3, not the exact fraction.
constexpr float DEQUANT_EXPONENT = 4.0f / 3.0f;
constexpr double SCALEFACTOR_STEP = 0.25;  // log2 gain per scalefactor step
constexpr double NOISE_LEVEL_STEP = 0.125;  // log2 amplitude per noise level step

// Linear congruential generator, 32-bit wrap; draws are bits 16..30.
constexpr uint32_t NOISE_MULTIPLIER = 214013;
constexpr uint32_t NOISE_INCREMENT = 2531011;
constexpr uint32_t NOISE_SEED = 1;
constexpr int NOISE_DRAW_SHIFT = 16;
constexpr uint32_t NOISE_DRAW_MASK = 0x7FFF;
constexpr int32_t NOISE_RANGE = 32768;    // draws are taken mod this
constexpr int32_t NOISE_CENTRE = 16383;   // subtracted: values -16383..16384

uint32_t noise_state = NOISE_SEED;

constexpr int32_t POWER_TABLE_SIZE = DEQUANT_POWER_TABLE_SIZE;

const double* power_table() {
  static const auto table = [] {
    struct {
      double power[POWER_TABLE_SIZE];
    } t{};
    for (int32_t m = 0; m < POWER_TABLE_SIZE; ++m) {
      t.power[m] = std::pow(static_cast<double>(m), static_cast<double>(DEQUANT_EXPONENT));
    }
    return t;
  }();
  return table.power;
}

inline double dequant_power(int32_t magnitude, const double* table) {
  return magnitude < POWER_TABLE_SIZE ? table[magnitude]
                                      : std::pow(static_cast<double>(magnitude), static_cast<double>(DEQUANT_EXPONENT));
}

}  // namespace

namespace {

float gain_of(int32_t scalefactor) { return static_cast<float>(std::pow(2.0, scalefactor * SCALEFACTOR_STEP)); }

// The gains of every scalefactor a stream can carry (a first value of
// -100..155 and 24 differences of -31..31), evaluated once.
constexpr int32_t GAIN_TABLE_FIRST = -100 - 24 * 31;
constexpr int32_t GAIN_TABLE_LAST = 155 + 24 * 31;

const float* gain_table() {
  static const auto table = [] {
    struct {
      float gain[GAIN_TABLE_LAST - GAIN_TABLE_FIRST + 1];
    } t{};
    for (int32_t sf = GAIN_TABLE_FIRST; sf <= GAIN_TABLE_LAST; ++sf) t.gain[sf - GAIN_TABLE_FIRST] = gain_of(sf);
    return t;
  }();
  return table.gain;
}

}  // namespace

const double* dequant_power_table() { return power_table(); }

float scalefactor_gain(int32_t scalefactor) {
  if (scalefactor >= GAIN_TABLE_FIRST && scalefactor <= GAIN_TABLE_LAST) {
    return gain_table()[scalefactor - GAIN_TABLE_FIRST];
  }
  return gain_of(scalefactor);
}

float dequantize_value(int32_t sign, int32_t magnitude, float gain) {
  if (magnitude < 1) return 0.0f;
  const double power = dequant_power(magnitude, power_table());
  return static_cast<float>(sign * power * static_cast<double>(gain));
}

const float* dequantized_row(int32_t scalefactor) {
  // Rows of the table's scalefactors, built on first use; others go to a
  // scratch row rebuilt on every call.
  static float rows[GAIN_TABLE_LAST - GAIN_TABLE_FIRST + 1][DEQUANTIZED_ROW_SIZE];
  static bool built[GAIN_TABLE_LAST - GAIN_TABLE_FIRST + 1];
  static float scratch[DEQUANTIZED_ROW_SIZE];
  const bool in_table = scalefactor >= GAIN_TABLE_FIRST && scalefactor <= GAIN_TABLE_LAST;
  float* row = in_table ? rows[scalefactor - GAIN_TABLE_FIRST] : scratch;
  if (in_table && built[scalefactor - GAIN_TABLE_FIRST]) return row;
  const double gain = static_cast<double>(scalefactor_gain(scalefactor));
  const double* table = power_table();
  row[0] = 0.0f;
  for (int32_t m = 1; m < DEQUANTIZED_ROW_SIZE; ++m) row[m] = static_cast<float>(table[m] * gain);
  if (in_table) built[scalefactor - GAIN_TABLE_FIRST] = true;
  return row;
}

void dequantize_spectrum(const ChannelSpectrum& spectrum, float* coefficients) {
  const double* table = power_table();
  for (int b = 0; b < BAND_COUNT; ++b) {
    const int first = band_first_bin(b);
    const int end = first + band_bin_count(b);
    if (spectrum.codebook[b] == NOISE_CODEBOOK) {
      for (int i = first; i < end; ++i) coefficients[i] = 0.0f;
      continue;
    }
    const double gain = static_cast<double>(scalefactor_gain(spectrum.scalefactor[b]));
    for (int i = first; i < end; ++i) {
      const int32_t magnitude = spectrum.magnitude[i];
      coefficients[i] = magnitude < 1 ? 0.0f
                                      : static_cast<float>(spectrum.sign[i] * dequant_power(magnitude, table) * gain);
    }
  }
}

void noise_reset() { noise_state = NOISE_SEED; }

int32_t noise_next() {
  noise_state = noise_state * NOISE_MULTIPLIER + NOISE_INCREMENT;
  return static_cast<int32_t>((noise_state >> NOISE_DRAW_SHIFT) & NOISE_DRAW_MASK);
}

void fill_noise_band(int band, int32_t level, float* coefficients) {
  const int first = band_first_bin(band);
  const int end = std::min(first + band_bin_count(band), BLOCK_LENGTH);
  double sum_squares = 0.0;
  for (int i = first; i < end; ++i) {
    const float value = static_cast<float>(noise_next() % NOISE_RANGE - NOISE_CENTRE);
    coefficients[i] = value;
    sum_squares += static_cast<double>(value) * static_cast<double>(value);
  }
  const float rss = static_cast<float>(std::sqrt(sum_squares));
  // The scale stays in double; each bin's product is rounded once to float.
  const double scale = rss > 0.0f ? std::pow(2.0, level * NOISE_LEVEL_STEP) / static_cast<double>(rss) : 0.0;
  for (int i = first; i < end; ++i) {
    coefficients[i] = static_cast<float>(static_cast<double>(coefficients[i]) * scale);
  }
}

namespace {

void mid_side_bins(float* a, float* b, int first, int end) {
  for (int i = first; i < end; ++i) {
    const float m = a[i];
    const float s = b[i];
    a[i] = m + s;
    b[i] = m - s;
  }
}

#if defined(__x86_64__)
// The same, eight bins per step.
__attribute__((target("avx2"))) void mid_side_bins_avx2(float* a, float* b, int first, int end) {
  int i = first;
  for (; i + 8 <= end; i += 8) {
    const __m256 m = _mm256_loadu_ps(a + i);
    const __m256 s = _mm256_loadu_ps(b + i);
    _mm256_storeu_ps(a + i, _mm256_add_ps(m, s));
    _mm256_storeu_ps(b + i, _mm256_sub_ps(m, s));
  }
  mid_side_bins(a, b, i, end);
}
#endif

}  // namespace

void apply_mid_side(const int32_t* ms_flags, float* a, float* b) {
  // Band by band over the bins band_of_bin assigns to each; neighbouring
  // flagged bands as one run.
  for (int band = 0; band < BAND_COUNT; ++band) {
    if (ms_flags[band] == 0) continue;
    const int first = band_start_bin(band);
    while (band + 1 < BAND_COUNT && ms_flags[band + 1] != 0) ++band;
    const int end = band_start_bin(band + 1);
#if defined(__x86_64__)
    if (simd_kernels_enabled()) {
      mid_side_bins_avx2(a, b, first, end);
      continue;
    }
#endif
    mid_side_bins(a, b, first, end);
  }
}

namespace {

// Bin j of the all-pole filter as defined: the taps summed in double from
// 0 with m ascending, subtracted and rounded once.
inline float filtered_bin(const float* a, const float* x, int j, int taps) {
  double acc = 0.0;
  for (int m = 1; m <= taps; ++m) acc += static_cast<double>(a[m]) * static_cast<double>(x[j - m]);
  return static_cast<float>(static_cast<double>(x[j]) - acc);
}


// The steady state of LANES independent channels at once (every bin from
// `steady` on has all ORDER taps inside the region), as described in
// apply_filters. Running channels side by side lets one's chain of bins
// proceed while the other's waits. A channel of lower order than ORDER has
// its taps padded with zeros. Per-channel values live in separate local
// arrays so that they stay in registers.
template <int ORDER, int LANES>
void filter_steady_state(const float* const* a, float* const* x, const int* order, int steady) {
  double ad[LANES][ORDER + 1];
  double a_sum[LANES];
  double xd[LANES][BLOCK_LENGTH];  // filtered bins as doubles, from steady - ORDER on
  double previous_max[LANES];      // largest |x| of the ORDER bins before the current group
  double running_max[LANES];       // largest |x| of the current group of ORDER bins so far
  double newest[LANES];            // x[j - 1], kept out of memory for the chain
  for (int l = 0; l < LANES; ++l) {
    a_sum[l] = 0.0;
    for (int m = 1; m <= ORDER; ++m) {
      ad[l][m] = m <= order[l] ? static_cast<double>(a[l][m]) : 0.0;
      a_sum[l] += std::fabs(ad[l][m]);
    }
    previous_max[l] = 0.0;
    for (int k = steady - ORDER; k < steady; ++k) {
      xd[l][k] = static_cast<double>(x[l][k]);
      previous_max[l] = std::max(previous_max[l], std::fabs(xd[l][k]));
    }
    running_max[l] = 0.0;
    newest[l] = xd[l][steady - 1];
  }
  int group = 0;
  for (int j = steady; j < BLOCK_LENGTH; ++j) {
    if (group == ORDER) {
      for (int l = 0; l < LANES; ++l) {
        previous_max[l] = running_max[l];
        running_max[l] = 0.0;
      }
      group = 0;
    }
    ++group;
    for (int l = 0; l < LANES; ++l) {
      const double* h = xd[l] + j;  // h[-m] = x[j - m]
      // The older taps in four interleaved partial sums.
      double r[4] = {0.0, 0.0, 0.0, 0.0};
      for (int m = 2; m <= ORDER; ++m) r[(m - 2) % 4] += ad[l][m] * h[-m];
      const double xj = static_cast<double>(x[l][j]);
      // The newest tap last, so that only one product and one subtraction
      // wait for the previous bin.
      const double y = (xj - ((r[0] + r[1]) + (r[2] + r[3]))) - ad[l][1] * newest[l];
      // The check only steers the branch: float(y) lies between the two ends.
      const double margin = 0x1p-46 * (std::fabs(xj) + a_sum[l] * std::max(previous_max[l], running_max[l]));
      const float lo = static_cast<float>(y - margin);
      const float hi = static_cast<float>(y + margin);
      float value = static_cast<float>(y);
      if (!(same_float(lo, hi) && lo == lo && margin > 0.0)) value = filtered_bin(a[l], x[l], j, order[l]);
      x[l][j] = value;
      newest[l] = static_cast<double>(value);
      xd[l][j] = newest[l];
      running_max[l] = std::max(running_max[l], std::fabs(newest[l]));
    }
  }
}

#if defined(__x86_64__)

// The same for two channels in the two lanes of 128-bit registers: every
// lane performs the operations of the loop above on its own values.
template <int ORDER>
__attribute__((target("avx2"))) void filter_steady_state_sse(const float* const* a, float* const* x,
                                                              const int* order, int steady) {
  __m128d ad[ORDER + 1];
  double a_lanes[2][ORDER + 1];
  __m128d a_sum = _mm_setzero_pd();
  const __m128d sign_mask = _mm_set1_pd(-0.0);
  for (int m = 1; m <= ORDER; ++m) {
    for (int l = 0; l < 2; ++l) a_lanes[l][m] = m <= order[l] ? static_cast<double>(a[l][m]) : 0.0;
    ad[m] = _mm_set_pd(a_lanes[1][m], a_lanes[0][m]);
    a_sum = _mm_add_pd(a_sum, _mm_andnot_pd(sign_mask, ad[m]));
  }
  alignas(16) double xd[BLOCK_LENGTH][2];  // filtered bins of both channels, interleaved
  __m128d previous_max = _mm_setzero_pd();
  for (int k = steady - ORDER; k < steady; ++k) {
    const __m128d v = _mm_set_pd(static_cast<double>(x[1][k]), static_cast<double>(x[0][k]));
    _mm_store_pd(xd[k], v);
    previous_max = _mm_max_pd(previous_max, _mm_andnot_pd(sign_mask, v));
  }
  __m128d running_max = _mm_setzero_pd();
  __m128d newest = _mm_load_pd(xd[steady - 1]);
  const __m128d scale = _mm_set1_pd(0x1p-46);
  int group = 0;
  for (int j = steady; j < BLOCK_LENGTH; ++j) {
    if (group == ORDER) {
      previous_max = running_max;
      running_max = _mm_setzero_pd();
      group = 0;
    }
    ++group;
    __m128d r[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
    for (int m = 2; m <= ORDER; ++m) r[(m - 2) % 4] = _mm_add_pd(r[(m - 2) % 4], _mm_mul_pd(ad[m], _mm_load_pd(xd[j - m])));
    const __m128d xj = _mm_set_pd(static_cast<double>(x[1][j]), static_cast<double>(x[0][j]));
    const __m128d y = _mm_sub_pd(_mm_sub_pd(xj, _mm_add_pd(_mm_add_pd(r[0], r[1]), _mm_add_pd(r[2], r[3]))),
                                 _mm_mul_pd(ad[1], newest));
    const __m128d margin = _mm_mul_pd(
        scale, _mm_add_pd(_mm_andnot_pd(sign_mask, xj), _mm_mul_pd(a_sum, _mm_max_pd(previous_max, running_max))));
    const __m128 lo = _mm_cvtpd_ps(_mm_sub_pd(y, margin));
    const __m128 hi = _mm_cvtpd_ps(_mm_add_pd(y, margin));
    // Settled lanes: lo and hi the same bits, not NaN, margin above zero.
    const __m128 same = _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(lo), _mm_castps_si128(hi)));
    const int settled = _mm_movemask_ps(_mm_and_ps(same, _mm_cmpord_ps(lo, lo))) &
                        _mm_movemask_pd(_mm_cmpgt_pd(margin, _mm_setzero_pd())) & 3;
    __m128 value = _mm_cvtpd_ps(y);
    if (settled != 3) {
      alignas(16) float v[4];
      _mm_store_ps(v, value);
      for (int l = 0; l < 2; ++l) {
        if (!(settled & (1 << l))) v[l] = filtered_bin(a[l], x[l], j, order[l]);
      }
      value = _mm_load_ps(v);
    }
    _mm_store_ss(&x[0][j], value);
    _mm_store_ss(&x[1][j], _mm_shuffle_ps(value, value, 1));
    newest = _mm_cvtps_pd(value);
    _mm_store_pd(xd[j], newest);
    running_max = _mm_max_pd(running_max, _mm_andnot_pd(sign_mask, newest));
  }
}

template <int... ORDERS>
void filter_steady_state_sse(int loop_order, const float* const* a, float* const* x, const int* order, int steady,
                             std::integer_sequence<int, ORDERS...>) {
  ((loop_order == ORDERS + 1 ? filter_steady_state_sse<ORDERS + 1>(a, x, order, steady) : void()), ...);
}

#endif

template <int LANES, int... ORDERS>
void filter_steady_state(int loop_order, const float* const* a, float* const* x, const int* order, int steady,
                         std::integer_sequence<int, ORDERS...>) {
  ((loop_order == ORDERS + 1 ? filter_steady_state<ORDERS + 1, LANES>(a, x, order, steady) : void()), ...);
}

// The filters of up to two channels, each of order 1..MAX_FILTER_ORDER.
template <int LANES>
void apply_filters(const float* const* a, float* const* x, const int* order) {
  const int start = band_first_bin(FILTER_FIRST_BAND);
  const int loop_order = LANES == 1 ? order[0] : std::max(order[0], order[1]);
  // The history never reaches below the region's first bin: the first bins
  // use fewer taps. They, and every bin of a region too short for the steady
  // state below, are filtered as defined.
  const int steady = std::min(start + loop_order, BLOCK_LENGTH);
  for (int l = 0; l < LANES; ++l) {
    for (int j = start + 1; j < steady; ++j) x[l][j] = filtered_bin(a[l], x[l], j, std::min(order[l], j - start));
  }
  if (steady >= BLOCK_LENGTH) return;

  // Steady state. The recursion is a chain through every bin, and summing
  // the taps from m = 1 puts the newest bin at the head of an order-long
  // chain of additions. Instead y' = (x[j] - R) - a1 x[j-1] is formed, R the
  // older taps in partial sums (a channel of lower order than the loop has
  // zero taps, which add nothing), and the defined value taken wherever y'
  // cannot settle it. All products are exact in double (float times float),
  // so R and the defined sum lie within 16 * 2^-53 * P of their exact
  // values, P = sum of |a[m] x[j-m]|, and with the two subtractions (2^-53
  // of their operands each) y' and the defined difference lie within
  // 2^-46 (|x[j]| + P) of each other. P <= A * W with A = sum of |a[m]| and
  // W the largest |x| of the loop-order bins before j (bounded by the maxima
  // of the current and the previous group of that many bins). When
  // y' -+ 2^-46 (|x[j]| + A W) round to the same float (bit for bit, not
  // NaN, and not with both ends zero by a zero margin, where the sign of a
  // zero result is not settled), the defined value rounds to it too. NaN and
  // infinities always take the defined path.
#if defined(__x86_64__)
  if (LANES == 2 && simd_kernels_enabled()) {
    filter_steady_state_sse(loop_order, a, x, order, steady, std::make_integer_sequence<int, MAX_FILTER_ORDER>{});
    return;
  }
#endif
  filter_steady_state<LANES>(loop_order, a, x, order, steady, std::make_integer_sequence<int, MAX_FILTER_ORDER>{});
}

}  // namespace

void apply_prediction_filter(int order, const float* a, float* x) {
  order = std::clamp(order, 0, MAX_FILTER_ORDER);
  if (order == 0) return;
  apply_filters<1>(&a, &x, &order);
}

void apply_prediction_filters(int order_a, const float* a_a, float* x_a, int order_b, const float* a_b,
                              float* x_b) {
  order_a = std::clamp(order_a, 0, MAX_FILTER_ORDER);
  order_b = std::clamp(order_b, 0, MAX_FILTER_ORDER);
  if (order_a == 0 || order_b == 0 || x_a == x_b) {
    apply_prediction_filter(order_a, a_a, x_a);
    apply_prediction_filter(order_b, a_b, x_b);
    return;
  }
  const float* a[2] = {a_a, a_b};
  float* x[2] = {x_a, x_b};
  const int order[2] = {order_a, order_b};
  apply_filters<2>(a, x, order);
}
