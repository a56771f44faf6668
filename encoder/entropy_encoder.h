// Spectral entropy encoder: writes one channel's side information
// (first scalefactor and codebook number, then neighbour differences as
// prefix code words) and the values of its coded bands, grouped into the
// triple/pair/single code words of codebooks 1..5 or written raw above.
#pragma once

#include <cstdint>

#include "common/stream_format.h"
#include "encoder/bit_writer.h"

// Largest magnitude a codebook number of this encoder can carry (9 bits).
constexpr int32_t MAX_MAGNITUDE = 511;

// Codebook number of a band whose largest magnitude is `largest`: its
// number of binary digits, 0 for 0 (and for a negative argument).
int codebook_for_magnitude(int64_t largest);

// Fields a to d of the channel spectrum: scalefactor[0] + 100 in 8 bits,
// 24 scalefactor difference code words, codebook[0] in 4 bits, 24 codebook
// difference code words. A scalefactor difference outside -31..31 is
// written as the code word of -31 or 31 and counted in
// writer->clamped_scalefactor_differences; nothing is printed.
// Contract: scalefactor[0] in -100..155, codebook[0] in 0..15 (only the
// low 8 and 4 bits are written) and codebook differences in -10..10; a
// codebook difference beyond is written as -10 or 10, which the decoder then
// reads as a different number. encode_channel_spectrum keeps all of these.
void encode_side_info(BitWriter* writer, const int32_t scalefactor[BAND_COUNT],
                      const int32_t codebook[BAND_COUNT]);

// Band values of one band of n bins with codebook number c >= 1; sign[i] is
// +1 or -1 and magnitude[i] >= 0. Codebook 1 uses triples while more than
// four or exactly three bins remain, then pairs; codebook 2 pairs and a last
// single; 3..5 singles; 6 and above a sign bit (1 = negative, also for a
// zero) and c magnitude bits. Values outside the codebook's range (which the
// codebook selection rule never gives) are written as its nearest end, and
// magnitude bits above bit 30 as zeros. Touches nothing but the writer.
void encode_band_values(BitWriter* writer, int c, const int32_t* magnitude, const int32_t* sign,
                        int n);
