// Band layout from the critical-band rate formula, threshold in quiet and
// lag window. The tables are built once at start and read-only afterwards.
#include "common/band_table.h"

#include <array>
#include <cmath>

int32_t band_of_bin[BLOCK_LENGTH];
float lag_window[LAG_WINDOW_LENGTH];

const float quiet_threshold_db[BAND_COUNT] = {
    21.638939f, 12.418749f, 9.478489f, 7.409141f,  6.126197f,  5.091838f,  4.354191f,
    3.699495f,  3.096048f,  2.561181f, 1.902553f,  1.108016f,  -0.001704f, -1.51772f,
    -3.425501f, -5.010245f, -5.263199f, -4.902086f, -2.055648f, 1.636627f, 4.556365f,
    6.148748f,  9.724816f,  11.560791f, 36.442234f,
};

namespace {

// Linear scans of band_of_bin, the definition of the band layout.
int scan_first_bin(int b) {
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    if (band_of_bin[k] == b) return k;
  }
  return 2048;
}

int scan_bin_count(int b) {
  int count = 0;
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    if (band_of_bin[k] == b) ++count;
  }
  return count;
}

BandLayout scan_layout() {
  BandLayout layout;
  for (int b = 0; b < BAND_COUNT; ++b) {
    layout.first[b] = scan_first_bin(b);
    layout.count[b] = scan_bin_count(b);
  }
  int k = 0;
  for (int b = 0; b <= BAND_COUNT; ++b) {
    while (k < BLOCK_LENGTH && band_of_bin[k] < b) ++k;
    layout.start[b] = k;
  }
  return layout;
}

// The layout of the all-zero band_of_bin before build_band_table: every
// bin in band 0.
constexpr BandLayout unbuilt_layout() {
  BandLayout layout{};
  for (int b = 0; b < BAND_COUNT; ++b) {
    layout.first[b] = b == 0 ? 0 : 2048;
    layout.count[b] = b == 0 ? BLOCK_LENGTH : 0;
  }
  for (int b = 0; b <= BAND_COUNT; ++b) layout.start[b] = b == 0 ? 0 : BLOCK_LENGTH;
  return layout;
}


// quiet_threshold of every band, evaluated once.
float quiet_threshold_of(int b) {
  const double sum = static_cast<double>(quiet_threshold_db[b]) + static_cast<double>(5.263199f);
  const double exponent = sum * static_cast<double>(0.1f);
  return static_cast<float>(220000.0 * std::pow(10.0, exponent));
}

const std::array<float, BAND_COUNT> quiet_table = [] {
  std::array<float, BAND_COUNT> table{};
  for (int b = 0; b < BAND_COUNT; ++b) table[b] = quiet_threshold_of(b);
  return table;
}();

}  // namespace

BandLayout band_layout_table = unbuilt_layout();

double bark_of_frequency(float f) {
  // The constants are single-precision values; the arithmetic is in double.
  const double fd = f;
  double z = static_cast<double>(26.81f) * fd / (fd + static_cast<double>(1960.0f)) -
             static_cast<double>(0.53f);
  if (z < 2.0) {
    z = z + static_cast<double>(0.15f) * (2.0 - z);
  } else if (z > static_cast<double>(20.1f)) {
    z = z + static_cast<double>(0.22f) * (z - static_cast<double>(20.1f));
  }
  return z;
}

void build_band_table() {
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const float f = static_cast<float>(k * 22050.0 * (1.0 / 1024.0));
    // Truncation toward zero: bin 0 has a negative rate and belongs to band 0.
    band_of_bin[k] = static_cast<int32_t>(bark_of_frequency(f));
  }
  band_layout_table = scan_layout();
}

void build_lag_window() {
  const double coefficient = static_cast<double>(0.0022881639f);
  for (int i = 0; i < LAG_WINDOW_LENGTH; ++i) {
    const double x = i + 0.5;
    lag_window[i] = static_cast<float>(std::exp(-coefficient * (x * x)));
  }
}

int band_first_bin_outside(int b) { return scan_first_bin(b); }

int band_bin_count_outside(int b) { return scan_bin_count(b); }

float quiet_threshold(int b) { return quiet_table[b]; }
