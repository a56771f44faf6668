// Threshold in quiet and lag window, each evaluated once; the band layout
// itself is a compile-time table (band_table.h).
#include "common/band_table.h"

#include <cmath>

// Threshold in quiet per band in dB, indexed by band 0..24. Band 16 holds the smallest entry,
// -5.263199, the same constant that quiet_threshold_of adds.
const float quiet_threshold_db[BAND_COUNT] = {
    21.638939f, 12.418749f, 9.478489f, 7.409141f,  6.126197f,  5.091838f,  4.354191f,
    3.699495f,  3.096048f,  2.561181f, 1.902553f,  1.108016f,  -0.001704f, -1.51772f,
    -3.425501f, -5.010245f, -5.263199f, -4.902086f, -2.055648f, 1.636627f, 4.556365f,
    6.148748f,  9.724816f,  11.560791f, 36.442234f,
};

namespace {

// quiet_threshold of every band, evaluated once.
float quiet_threshold_of(int b) {
  // Both floats are widened to double before adding, so band 16 cancels to exactly 0 and gives
  // 220000 * 10^0 = 220000.
  const double sum = static_cast<double>(quiet_threshold_db[b]) + static_cast<double>(5.263199f);
  const double exponent = sum * static_cast<double>(0.1f);
  return static_cast<float>(220000.0 * std::pow(10.0, exponent));
}

// Filled once during static initialization; quiet_threshold indexes it directly, so b must be
// 0..24.
const std::array<float, BAND_COUNT> quiet_table = [] {
  std::array<float, BAND_COUNT> table{};
  for (int b = 0; b < BAND_COUNT; ++b) table[b] = quiet_threshold_of(b);
  return table;
}();

}  // namespace

const std::array<float, LAG_WINDOW_LENGTH>& lag_window() {
  // Built on the first call under the language's thread-safe static initialization. The half
  // offset lowers entry 0 as well: i = 0 gives exp(-0.0022881639 * 0.25), about 0.99943.
  static const std::array<float, LAG_WINDOW_LENGTH> window = [] {
    std::array<float, LAG_WINDOW_LENGTH> w{};
    const double coefficient = static_cast<double>(0.0022881639f);
    for (int i = 0; i < LAG_WINDOW_LENGTH; ++i) {
      const double x = i + 0.5;
      w[i] = static_cast<float>(std::exp(-coefficient * (x * x)));
    }
    return w;
  }();
  return window;
}

// The argument is ignored: every band outside 0..24 gets NO_BIN.
int band_first_bin_outside(int /*b*/) { return NO_BIN; }

int band_bin_count_outside(int /*b*/) { return 0; }

float quiet_threshold(int b) { return quiet_table[b]; }
