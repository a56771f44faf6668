// The band values by their definition: one write_code or write_bits per
// code word or field, with the grouping spelled out again.
#include "encoder/entropy_encoder_reference.h"

#include <algorithm>

#include "common/code_tables.h"

void encode_band_values_reference(BitWriter* w, int c, const int32_t* magnitude, const int32_t* sign, int n) {
  // Magnitude held within 0..limit, then negated for a negative sign.
  auto value = [&](int i, int32_t limit) {
    const int32_t m = std::min(std::max(magnitude[i], 0), limit);
    return sign[i] < 0 ? -m : m;
  };
  int i = 0;
  int r = n;
  if (c == 1) {
    while (r > 0) {
      const int32_t a = value(i, 1);
      const int32_t b = r >= 2 ? value(i + 1, 1) : 0;
      // Triples while more than four or exactly three bins remain, so no single bin is ever left:
      // seven bins give a triple, then two pairs, and four bins give two pairs.
      if (r > 4 || r == 3) {
        // Base-3 index of the three values, each shifted from -1..1 to 0..2.
        write_code(w, CODEBOOK1_TRIPLES, 9 * (a + 1) + 3 * (b + 1) + (value(i + 2, 1) + 1));
        i += 3;
        r -= 3;
      } else {
        write_code(w, CODEBOOK1_PAIRS, 3 * (a + 1) + (b + 1));
        i += 2;
        r -= 2;
      }
    }
  } else if (c == 2) {
    // Values -3..3 are shifted by 3 and read as base 7, so the pair (2, -1) is 7*5+2 = 37.
    for (; r >= 2; i += 2, r -= 2) write_code(w, CODEBOOK2_PAIRS, 7 * (value(i, 3) + 3) + (value(i + 1, 3) + 3));
    if (r == 1) write_code(w, CODEBOOK2_SINGLES, value(i, 3) + 3);
  } else if (c >= 3 && c <= 5) {
    const CodeEntry* table = c == 3 ? CODEBOOK3 : c == 4 ? CODEBOOK4 : CODEBOOK5;
    const int32_t limit = (1 << c) - 1;
    for (; i < n; ++i) write_code(w, table, value(i, limit) + limit);
  } else if (c >= 6) {
    // Capped at 31 bits, which write_bits can shift; leading zero bits keep the field c bits long.
    const int width = std::min(c, 31);
    for (; i < n; ++i) {
      write_bits(w, 1, sign[i] < 0 ? 1 : 0);
      for (int k = width; k < c; ++k) write_bit(w, 0);
      write_bits(w, width, std::min<int64_t>(std::max(magnitude[i], 0), (int64_t{1} << width) - 1));
    }
  }
}
