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

// Smallest bin of band b, or 2048 when the band has no bin.
int band_first_bin(int b);
int band_bin_count(int b);
// First bin whose band is b or above, 1024 when there is none (b = 0..25):
// the band edges as a non-decreasing band_of_bin gives them.
int band_start_bin(int b);

// Threshold in quiet of band b in the psychoacoustic model's power units:
// 220000 * 10^((quiet_threshold_db[b] + 5.263199) * 0.1).
float quiet_threshold(int b);
