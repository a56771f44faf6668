// The psychoacoustic model's band threshold as first written: every sum
// bin by bin in increasing order, every logarithm and power from the
// library. The yardstick the model's fast sums are tested against.
#pragma once

#include "encoder/psy_model.h"

// psy_band_threshold as first written: from spectrum bins 0..1023, power,
// band_energy, spread_energy and the floored threshold, the energies and
// the sums of logarithms in double rounded to float after every addition.
// Needs psy_init (for the spreading gains).
void psy_band_threshold_reference(PsyState* state);

// Per band, the float sums over its bins in increasing order of power[k]
// and of ln(power[k]), each addition float(double(sum) + term).
void psy_band_sums_reference(const float power[BLOCK_LENGTH], float power_sum[BAND_COUNT],
                             float log_sum[BAND_COUNT]);
