// Band layout and start-up tables: 25 critical bands (one Bark each) over
// the 1024 bins of a frame, built for a fixed bin spacing of 22050/1024 Hz
// whatever the sample rate; the per-band threshold in quiet; the Gaussian
// lag window of the prediction filter analysis.
#pragma once

#include <cstdint>

#include "common/codec_constants.h"

constexpr double BIN_SPACING_HZ = 22050.0 / 1024.0;
constexpr int LAG_WINDOW_LENGTH = MAX_FILTER_ORDER + 1;

extern int32_t band_of_bin[BLOCK_LENGTH];
extern float lag_window[LAG_WINDOW_LENGTH];
// Threshold in quiet per band, in dB.
extern const float quiet_threshold_db[BAND_COUNT];

// Critical-band rate (Bark) of a frequency in Hz.
double bark_of_frequency(float f);
void build_band_table();
void build_lag_window();

// First bin and bin count of every band, taken from band_of_bin by each
// build_band_table, so that the per-block callers look them up instead of
// scanning 1024 bins.
struct BandLayout {
  int first[BAND_COUNT];
  int count[BAND_COUNT];
  int start[BAND_COUNT + 1];  // first bin of band b or above, 1024 for none
};
extern BandLayout band_layout_table;

// The scans of band_of_bin that band_first_bin and band_bin_count fall back
// on for band numbers outside 0..24.
int band_first_bin_outside(int b);
int band_bin_count_outside(int b);

// Smallest bin of band b, or 2048 when the band has no bin.
inline int band_first_bin(int b) {
  return b >= 0 && b < BAND_COUNT ? band_layout_table.first[b] : band_first_bin_outside(b);
}
inline int band_bin_count(int b) {
  return b >= 0 && b < BAND_COUNT ? band_layout_table.count[b] : band_bin_count_outside(b);
}
// First bin whose band is b or above, 1024 when there is none (b = 0..25):
// the band edges as a non-decreasing band_of_bin gives them.
inline int band_start_bin(int b) { return band_layout_table.start[b]; }

// Threshold in quiet of band b in the psychoacoustic model's power units:
// 220000 * 10^((quiet_threshold_db[b] + 5.263199) * 0.1).
float quiet_threshold(int b);
