// Band layout and start-up tables: 25 critical bands (one Bark each) over
// the 1024 bins of a frame, built for a fixed bin spacing of 22050/1024 Hz
// whatever the sample rate; the per-band threshold in quiet; the Gaussian
// lag window of the prediction filter analysis.
#pragma once

#include <array>
#include <cstdint>

#include "common/stream_format.h"

constexpr double BIN_SPACING_HZ = 22050.0 / 1024.0;
constexpr int LAG_WINDOW_LENGTH = MAX_FILTER_ORDER + 1;
// band_first_bin of a band that has no bin.
constexpr int NO_BIN = 2048;

// Threshold in quiet per band, in dB.
extern const float quiet_threshold_db[BAND_COUNT];

// Critical-band rate (Bark) of a frequency in Hz. The constants are
// single-precision values; the arithmetic is in double.
constexpr double bark_of_frequency(float f) {
  const double fd = f;
  double z = static_cast<double>(26.81f) * fd / (fd + static_cast<double>(1960.0f)) - static_cast<double>(0.53f);
  if (z < 2.0) {
    z = z + static_cast<double>(0.15f) * (2.0 - z);
  } else if (z > static_cast<double>(20.1f)) {
    z = z + static_cast<double>(0.22f) * (z - static_cast<double>(20.1f));
  }
  return z;
}

// The band layout, one table for the whole program, evaluated by the
// compiler (additions, products and quotients of doubles round the same
// at compile time as at run time).
struct BandLayout {
  int32_t band_of_bin[BLOCK_LENGTH];  // band of each bin, non-decreasing
  int first[BAND_COUNT];              // smallest bin of each band
  int count[BAND_COUNT];              // bins of each band
  int start[BAND_COUNT + 1];          // first bin of band b or above, 1024 for none
};

constexpr BandLayout make_band_layout() {
  BandLayout layout{};
  for (int k = 0; k < BLOCK_LENGTH; ++k) {
    const float f = static_cast<float>(k * 22050.0 * (1.0 / 1024.0));
    // Truncation toward zero: bin 0 has a negative rate and belongs to band 0.
    layout.band_of_bin[k] = static_cast<int32_t>(bark_of_frequency(f));
  }
  for (int b = 0; b < BAND_COUNT; ++b) {
    layout.first[b] = NO_BIN;
    layout.count[b] = 0;
  }
  for (int k = BLOCK_LENGTH - 1; k >= 0; --k) {
    const int b = layout.band_of_bin[k];
    if (b >= 0 && b < BAND_COUNT) {
      layout.first[b] = k;
      layout.count[b] += 1;
    }
  }
  int k = 0;
  for (int b = 0; b <= BAND_COUNT; ++b) {
    while (k < BLOCK_LENGTH && layout.band_of_bin[k] < b) ++k;
    layout.start[b] = k;
  }
  return layout;
}

inline constexpr BandLayout BAND_LAYOUT = make_band_layout();

// Every bin lies in a band and every band has a bin, so the bands tile the
// block: band b covers bins start[b] .. start[b + 1] - 1.
constexpr bool bands_tile_the_block() {
  for (int b = 0; b < BAND_COUNT; ++b) {
    if (BAND_LAYOUT.count[b] == 0 || BAND_LAYOUT.first[b] != BAND_LAYOUT.start[b] ||
        BAND_LAYOUT.start[b + 1] != BAND_LAYOUT.first[b] + BAND_LAYOUT.count[b]) {
      return false;
    }
  }
  return BAND_LAYOUT.start[0] == 0 && BAND_LAYOUT.start[BAND_COUNT] == BLOCK_LENGTH;
}
static_assert(bands_tile_the_block());

// The band of each bin (0..24).
inline constexpr const int32_t (&band_of_bin)[BLOCK_LENGTH] = BAND_LAYOUT.band_of_bin;

// The answers of band_first_bin and band_bin_count for a band number
// outside 0..24 (NO_BIN and 0), out of line: folded into a caller's index
// arithmetic, the constant 2048 draws array-bounds warnings on paths that
// never run.
int band_first_bin_outside(int b);
int band_bin_count_outside(int b);

// Smallest bin of band b, or NO_BIN (2048) when the band has no bin.
constexpr int band_first_bin(int b) {
  return b >= 0 && b < BAND_COUNT ? BAND_LAYOUT.first[b] : band_first_bin_outside(b);
}
constexpr int band_bin_count(int b) {
  return b >= 0 && b < BAND_COUNT ? BAND_LAYOUT.count[b] : band_bin_count_outside(b);
}
// First bin whose band is b or above, 1024 when there is none (b = 0..25).
constexpr int band_start_bin(int b) { return BAND_LAYOUT.start[b]; }

// exp(-0.0022881639f (i + 0.5)^2) for lags i = 0..16, built on first use
// (thread-safely).
const std::array<float, LAG_WINDOW_LENGTH>& lag_window();

// Threshold in quiet of band b in the psychoacoustic model's power units:
// 220000 * 10^((quiet_threshold_db[b] + 5.263199) * 0.1).
float quiet_threshold(int b);
