// The entropy encoder's band values as first written: one write per code
// word or field, with its own grouping of values, the yardstick for the
// grouped writes and for the bit count.
#pragma once

#include <cstdint>

#include "encoder/bit_writer.h"

// encode_band_values by its definition: codebook 1 triples while more than
// four or exactly three bins remain, then pairs; codebook 2 pairs and a last
// single; 3..5 singles; 6 and above a sign bit and c magnitude bits (the
// bits above 31 zero). Magnitudes are held within the codebook's range.
void encode_band_values_reference(BitWriter* w, int c, const int32_t* magnitude, const int32_t* sign, int n);
