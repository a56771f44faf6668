// Spectral entropy encoder: side information and band values of one
// channel spectrum, through the code tables the decoder reads.
#include "encoder/entropy_encoder.h"

#include <bit>
#include <cstdio>

#include "common/code_tables.h"
#include "common/stream_format.h"

namespace {

constexpr int SCF_DIFF_LIMIT = SCF_DIFF_OFFSET;            // largest |d| of SCF_DIFF_CODE
constexpr int CODEBOOK_DIFF_LIMIT = CODEBOOK_DIFF_OFFSET;  // largest |d| of CODEBOOK_DIFF_CODE
constexpr int WIDEST_WRITE = 31;                          // magnitude bits a non-negative int32 can hold

// Signed value of one bin, held within -limit..limit.
inline int32_t band_value(int32_t magnitude, int32_t sign, int32_t limit) {
  int32_t m = magnitude < 0 ? 0 : magnitude;
  if (m > limit) m = limit;
  return sign < 0 ? -m : m;
}

// Fields gathered into runs of up to 32 bits, each run written by one
// write_bits: the same bits in the same order as writing every field.
struct CodeRun {
  BitWriter* writer;
  uint64_t bits = 0;  // the run, its last field lowest
  int count = 0;      // bits in the run, 0..32
  // Appends the low `length` bits of value (length 1..32).
  void add(int length, uint32_t value) {
    if (count + length > 32) flush();
    const uint64_t mask = (uint64_t{1} << length) - 1;
    bits = (bits << length) | (value & mask);
    count += length;
  }
  void add_code(const CodeEntry* table, int index) { add(table[index].length, table[index].code); }
  void flush() {
    write_bits(writer, count, static_cast<int32_t>(static_cast<uint32_t>(bits)));
    bits = 0;
    count = 0;
  }
};

}  // namespace

int codebook_for_magnitude(int64_t largest) {
  // The number of binary digits; 0 for 0 and below.
  return largest > 0 ? static_cast<int>(std::bit_width(static_cast<uint64_t>(largest))) : 0;
}

void encode_side_info(BitWriter* writer, const int32_t scalefactor[BAND_COUNT],
                      const int32_t codebook[BAND_COUNT]) {
  CodeRun run{writer};
  // In 64 bits so that no argument can overflow the sums and differences.
  const int64_t first = static_cast<int64_t>(scalefactor[0]) + SCALEFACTOR_OFFSET;
  run.add(FIRST_SCALEFACTOR_BITS, static_cast<uint32_t>(first & ((1 << FIRST_SCALEFACTOR_BITS) - 1)));
  for (int b = 1; b < BAND_COUNT; ++b) {
    int64_t d = static_cast<int64_t>(scalefactor[b]) - scalefactor[b - 1];
    if (d > SCF_DIFF_LIMIT || d < -SCF_DIFF_LIMIT) {
      std::fputs(" SCFdiff exceedded! ", stdout);
      // No code word exists: the nearest one keeps the stream parseable.
      d = d > 0 ? SCF_DIFF_LIMIT : -SCF_DIFF_LIMIT;
    }
    run.add_code(SCF_DIFF_CODE, static_cast<int>(d) + SCF_DIFF_OFFSET);
  }
  run.add(FIRST_CODEBOOK_BITS, static_cast<uint32_t>(codebook[0] & ((1 << FIRST_CODEBOOK_BITS) - 1)));
  for (int b = 1; b < BAND_COUNT; ++b) {
    int64_t d = static_cast<int64_t>(codebook[b]) - codebook[b - 1];
    // Outside the contract: clamped so that the table index stays valid.
    if (d > CODEBOOK_DIFF_LIMIT) d = CODEBOOK_DIFF_LIMIT;
    if (d < -CODEBOOK_DIFF_LIMIT) d = -CODEBOOK_DIFF_LIMIT;
    run.add_code(CODEBOOK_DIFF_CODE, static_cast<int>(d) + CODEBOOK_DIFF_OFFSET);
  }
  run.flush();
}

void encode_band_values(BitWriter* writer, int c, const int32_t* magnitude, const int32_t* sign,
                        int n) {
  CodeRun run{writer};
  int i = 0;
  int r = n;
  switch (c) {
    case 1:
      while (r > 0) {
        const int32_t a = band_value(magnitude[i], sign[i], 1);
        const int32_t b = r >= 2 ? band_value(magnitude[i + 1], sign[i + 1], 1) : 0;
        if (r > 4 || r == 3) {
          const int32_t d = band_value(magnitude[i + 2], sign[i + 2], 1);
          run.add_code(CODEBOOK1_TRIPLES, 9 * (a + 1) + 3 * (b + 1) + (d + 1));
          i += 3;
          r -= 3;
        } else {
          // r is 4 or 2 for every band of at least 4 bins; a lone last bin
          // of a shorter call is coded as a pair with a zero partner.
          run.add_code(CODEBOOK1_PAIRS, 3 * (a + 1) + (b + 1));
          i += 2;
          r -= 2;
        }
      }
      break;
    case 2:
      for (; r >= 2; i += 2, r -= 2) {
        const int32_t a = band_value(magnitude[i], sign[i], 3);
        const int32_t b = band_value(magnitude[i + 1], sign[i + 1], 3);
        run.add_code(CODEBOOK2_PAIRS, 7 * (a + 3) + (b + 3));
      }
      if (r == 1) run.add_code(CODEBOOK2_SINGLES, band_value(magnitude[i], sign[i], 3) + 3);
      break;
    case 3:
      for (; i < n; ++i) run.add_code(CODEBOOK3, band_value(magnitude[i], sign[i], 7) + 7);
      break;
    case 4:
      for (; i < n; ++i) run.add_code(CODEBOOK4, band_value(magnitude[i], sign[i], 15) + 15);
      break;
    case 5:
      for (; i < n; ++i) run.add_code(CODEBOOK5, band_value(magnitude[i], sign[i], 31) + 31);
      break;
    default: {
      if (c < FIRST_RAW_CODEBOOK) break;  // 0 and below: nothing to write
      // Widths above 31 lead with zero bits: a non-negative int32 has none
      // set there, and write_bits cannot shift by 32 or more.
      const int width = c > WIDEST_WRITE ? WIDEST_WRITE : c;
      const int32_t largest = static_cast<int32_t>((int64_t{1} << width) - 1);
      for (; i < n; ++i) {
        run.add(RAW_SIGN_BITS, sign[i] < 0 ? 1 : 0);
        for (int k = width; k < c; ++k) run.add(1, 0);
        int32_t m = magnitude[i] < 0 ? 0 : magnitude[i];
        if (m > largest) m = largest;
        run.add(width, static_cast<uint32_t>(m));
      }
      break;
    }
  }
  run.flush();
}
