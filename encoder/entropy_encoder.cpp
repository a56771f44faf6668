// Spectral entropy encoder: side information and band values of one
// channel spectrum, through the code tables the decoder reads. Band values
// of codebooks 1..5 are grouped by code_small_band (shared with the bit
// count); fields are gathered into runs of up to 32 bits per write.
#include "encoder/entropy_encoder.h"

#include <bit>

#include "common/code_tables.h"
#include "common/cpu_features.h"
#include "common/stream_format.h"
#include "encoder/band_grouping.h"
#include "encoder/entropy_encoder_kernels.h"

namespace {

constexpr int SCF_DIFF_LIMIT = SCF_DIFF_OFFSET;            // largest |d| of SCF_DIFF_CODE
constexpr int CODEBOOK_DIFF_LIMIT = CODEBOOK_DIFF_OFFSET;  // largest |d| of CODEBOOK_DIFF_CODE
constexpr int WIDEST_WRITE = 31;                          // magnitude bits a non-negative int32 can hold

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

// The portable band_values kernel.
void band_values_portable(const int32_t* magnitude, const int32_t* sign, int n, int32_t limit, int32_t* out) {
  for (int i = 0; i < n; ++i) out[i] = band_value(magnitude[i], sign[i], limit);
}

#if defined(__x86_64__)
const EntropyEncoderKernels* const BY_LEVEL[SIMD_LEVEL_COUNT] = {
    &ENTROPY_ENCODER_KERNELS_PORTABLE, &ENTROPY_ENCODER_KERNELS_AVX2, &ENTROPY_ENCODER_KERNELS_AVX2};
#else
const EntropyEncoderKernels* const BY_LEVEL[SIMD_LEVEL_COUNT] = {
    &ENTROPY_ENCODER_KERNELS_PORTABLE, &ENTROPY_ENCODER_KERNELS_PORTABLE, &ENTROPY_ENCODER_KERNELS_PORTABLE};
#endif

// The code_small_band sink that writes each code word to a run.
struct CodeWordSink {
  CodeRun* run;
  template <GroupTable T>
  void put(int index) {
    run->add_code(group_code_table<T>(), index);
  }
};

}  // namespace

const EntropyEncoderKernels ENTROPY_ENCODER_KERNELS_PORTABLE = {band_values_portable};

const EntropyEncoderKernels& entropy_encoder_kernels() { return active_kernels(BY_LEVEL); }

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
  CodeWordSink sink{&run};
  if (c >= 1 && c < FIRST_RAW_CODEBOOK) {
    const int32_t limit = (1 << c) - 1;
    if (n <= BLOCK_LENGTH) {
      int32_t values[BLOCK_LENGTH];
      entropy_encoder_kernels().band_values(magnitude, sign, n, limit, values);
      code_small_band(&sink, c, n, [&values](int i) { return values[i]; });
    } else {
      code_small_band(&sink, c, n, [&](int i) { return band_value(magnitude[i], sign[i], limit); });
    }
  } else if (c >= FIRST_RAW_CODEBOOK) {
    // raw_value_bits(c) per bin: the sign bit, then c magnitude bits.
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
