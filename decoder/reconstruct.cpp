// Spectral reconstruction. Where a value is stored as float, it is formed
// in double and rounded once: the dequantized value, the noise-scaled bin,
// each filtered bin with its taps summed in ascending order.
#include "decoder/reconstruct.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "common/band_table.h"
#include "common/code_tables.h"
#include "common/cpu_features.h"
#include "common/settle.h"
#include "common/stream_format.h"
#include "decoder/reconstruct_kernels.h"

// Overflowing double-to-float roundings (huge gains of a damaged stream)
// give infinities, as IEEE 754 defines.
static_assert(std::numeric_limits<float>::is_iec559);

namespace {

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

// The gains of every scalefactor a stream can carry, evaluated once.
const float* gain_table() {
  static const auto table = [] {
    struct {
      float gain[TABLED_SCALEFACTOR_COUNT];
    } t{};
    for (int32_t sf = TABLED_SCALEFACTOR_FIRST; sf <= TABLED_SCALEFACTOR_LAST; ++sf) {
      t.gain[sf - TABLED_SCALEFACTOR_FIRST] = gain_of(sf);
    }
    return t;
  }();
  return table.gain;
}

}  // namespace

const double* dequant_power_table() { return power_table(); }

float scalefactor_gain(int32_t scalefactor) {
  if (scalefactor >= TABLED_SCALEFACTOR_FIRST && scalefactor <= TABLED_SCALEFACTOR_LAST) {
    return gain_table()[scalefactor - TABLED_SCALEFACTOR_FIRST];
  }
  return gain_of(scalefactor);
}

float dequantize_value(int32_t sign, int32_t magnitude, float gain) {
  if (magnitude < 1) return 0.0f;
  const double power = dequant_power(magnitude, power_table());
  return static_cast<float>(sign * power * static_cast<double>(gain));
}

const float* dequantized_row(DequantizedRows* cache, int32_t scalefactor) {
  // Rows of the table's scalefactors, built on first use; others go to the
  // scratch row, rebuilt on every call.
  const bool in_table = scalefactor >= TABLED_SCALEFACTOR_FIRST && scalefactor <= TABLED_SCALEFACTOR_LAST;
  float* row = in_table ? cache->rows[scalefactor - TABLED_SCALEFACTOR_FIRST] : cache->scratch;
  if (in_table && cache->built[scalefactor - TABLED_SCALEFACTOR_FIRST]) return row;
  const double gain = static_cast<double>(scalefactor_gain(scalefactor));
  const double* table = power_table();
  row[0] = 0.0f;
  for (int32_t m = 1; m < DEQUANTIZED_ROW_SIZE; ++m) row[m] = static_cast<float>(table[m] * gain);
  if (in_table) cache->built[scalefactor - TABLED_SCALEFACTOR_FIRST] = true;
  return row;
}

void noise_reset(NoiseGenerator* noise) { noise->state = NOISE_SEED; }

int32_t noise_next(NoiseGenerator* noise) {
  noise->state = noise->state * NOISE_MULTIPLIER + NOISE_INCREMENT;
  return static_cast<int32_t>((noise->state >> NOISE_DRAW_SHIFT) & NOISE_DRAW_MASK);
}

void fill_noise_band(NoiseGenerator* noise, int band, int32_t level, float* coefficients) {
  const int first = band_first_bin(band);
  const int end = std::min(first + band_bin_count(band), BLOCK_LENGTH);
  double sum_squares = 0.0;
  for (int i = first; i < end; ++i) {
    const float value = static_cast<float>(noise_next(noise) % NOISE_RANGE - NOISE_CENTRE);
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

}  // namespace

void apply_mid_side(const int32_t* ms_flags, float* a, float* b) {
  // Band by band over the bins band_of_bin assigns to each; neighbouring
  // flagged bands as one run.
  const ReconstructKernels& kernels = reconstruct_kernels();
  for (int band = 0; band < BAND_COUNT; ++band) {
    if (ms_flags[band] == 0) continue;
    const int first = band_start_bin(band);
    while (band + 1 < BAND_COUNT && ms_flags[band + 1] != 0) ++band;
    const int end = band_start_bin(band + 1);
    kernels.mid_side_bins(a, b, first, end);
  }
}

namespace {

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
      const double margin =
          FILTER_ESTIMATE_MARGIN * (std::fabs(xj) + a_sum[l] * std::max(previous_max[l], running_max[l]));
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
  // cannot settle it (FILTER_ESTIMATE_MARGIN gives the bound). Two channels
  // run through the kernel table.
  if constexpr (LANES == 2) {
    reconstruct_kernels().filter_pair_steady_state(loop_order, a, x, order, steady);
  } else {
    filter_steady_state<LANES>(loop_order, a, x, order, steady, std::make_integer_sequence<int, MAX_FILTER_ORDER>{});
  }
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

namespace {

void filter_pair_steady_state_portable(int loop_order, const float* const* a, float* const* x, const int* order,
                                       int steady) {
  filter_steady_state<2>(loop_order, a, x, order, steady, std::make_integer_sequence<int, MAX_FILTER_ORDER>{});
}

// The AVX-512 level has no kernels of its own: it runs the AVX2 ones.
#if defined(__x86_64__)
constexpr const ReconstructKernels* RECONSTRUCT_KERNELS_BY_LEVEL[SIMD_LEVEL_COUNT] = {
    &RECONSTRUCT_KERNELS_PORTABLE, &RECONSTRUCT_KERNELS_AVX2, &RECONSTRUCT_KERNELS_AVX2};
#else
constexpr const ReconstructKernels* RECONSTRUCT_KERNELS_BY_LEVEL[SIMD_LEVEL_COUNT] = {
    &RECONSTRUCT_KERNELS_PORTABLE, &RECONSTRUCT_KERNELS_PORTABLE, &RECONSTRUCT_KERNELS_PORTABLE};
#endif

}  // namespace

const ReconstructKernels RECONSTRUCT_KERNELS_PORTABLE = {
    mid_side_bins,
    filter_pair_steady_state_portable,
};

const ReconstructKernels& reconstruct_kernels() { return active_kernels(RECONSTRUCT_KERNELS_BY_LEVEL); }
