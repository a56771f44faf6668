// Spectral entropy encoder: side information and band values of one
// channel spectrum, through the code tables the decoder reads.
#include "encoder/entropy_encoder.h"

#include <bit>
#include <cstdio>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "common/code_tables.h"
#include "common/cpu_features.h"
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

// The signed values band_value gives bins 0..n-1, held within
// -limit..limit.
void band_values_portable(const int32_t* magnitude, const int32_t* sign, int n, int32_t limit, int32_t* out) {
  for (int i = 0; i < n; ++i) out[i] = band_value(magnitude[i], sign[i], limit);
}

#if defined(__x86_64__)
// The same eight bins at a time: the magnitude held within 0..limit, negated
// where the sign is negative.
__attribute__((target("avx2"))) void band_values_avx2(const int32_t* magnitude, const int32_t* sign, int n,
                                                      int32_t limit, int32_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i top = _mm256_set1_epi32(limit);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i m = _mm256_min_epi32(
        _mm256_max_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(magnitude + i)), zero), top);
    const __m256i negative = _mm256_cmpgt_epi32(zero, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sign + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                        _mm256_blendv_epi8(m, _mm256_sub_epi32(zero, m), negative));
  }
  band_values_portable(magnitude + i, sign + i, n - i, limit, out + i);
}
#endif

void band_values(const int32_t* magnitude, const int32_t* sign, int n, int32_t limit, int32_t* out) {
#if defined(__x86_64__)
  if (simd_kernels_enabled()) {
    band_values_avx2(magnitude, sign, n, limit, out);
    return;
  }
#endif
  band_values_portable(magnitude, sign, n, limit, out);
}

// The code words of a band of codebook c (1..5) for the signed values
// value(0..n-1).
template <typename Value>
void write_small_band(CodeRun* run, int c, int n, Value value) {
  int i = 0;
  int r = n;
  switch (c) {
    case 1:
      while (r > 0) {
        const int32_t a = value(i);
        const int32_t b = r >= 2 ? value(i + 1) : 0;
        if (r > 4 || r == 3) {
          run->add_code(CODEBOOK1_TRIPLES, 9 * (a + 1) + 3 * (b + 1) + (value(i + 2) + 1));
          i += 3;
          r -= 3;
        } else {
          // r is 4 or 2 for every band of at least 4 bins; a lone last bin
          // of a shorter call is coded as a pair with a zero partner.
          run->add_code(CODEBOOK1_PAIRS, 3 * (a + 1) + (b + 1));
          i += 2;
          r -= 2;
        }
      }
      break;
    case 2:
      for (; r >= 2; i += 2, r -= 2) run->add_code(CODEBOOK2_PAIRS, 7 * (value(i) + 3) + (value(i + 1) + 3));
      if (r == 1) run->add_code(CODEBOOK2_SINGLES, value(i) + 3);
      break;
    case 3:
      for (; i < n; ++i) run->add_code(CODEBOOK3, value(i) + 7);
      break;
    case 4:
      for (; i < n; ++i) run->add_code(CODEBOOK4, value(i) + 15);
      break;
    default:
      for (; i < n; ++i) run->add_code(CODEBOOK5, value(i) + 31);
      break;
  }
}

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
      // No code word exists: the nearest one keeps the stream parseable.
      writer->clamped_scalefactor_differences += 1;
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
  if (c >= 1 && c < FIRST_RAW_CODEBOOK) {
    const int32_t limit = (1 << c) - 1;
    if (n <= BLOCK_LENGTH) {
      int32_t values[BLOCK_LENGTH];
      band_values(magnitude, sign, n, limit, values);
      write_small_band(&run, c, n, [&values](int i) { return values[i]; });
    } else {
      write_small_band(&run, c, n, [&](int i) { return band_value(magnitude[i], sign[i], limit); });
    }
  } else if (c >= FIRST_RAW_CODEBOOK) {
    // Widths above 31 lead with zero bits: a non-negative int32 has none
    // set there, and write_bits cannot shift by 32 or more.
    const int width = c > WIDEST_WRITE ? WIDEST_WRITE : c;
    const int32_t largest = static_cast<int32_t>((int64_t{1} << width) - 1);
    for (int i = 0; i < n; ++i) {
      run.add(RAW_SIGN_BITS, sign[i] < 0 ? 1 : 0);
      for (int k = width; k < c; ++k) run.add(1, 0);
      int32_t m = magnitude[i] < 0 ? 0 : magnitude[i];
      if (m > largest) m = largest;
      run.add(width, static_cast<uint32_t>(m));
    }
  }
  run.flush();
}
