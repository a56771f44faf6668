#include "encoder/entropy_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/band_table.h"
#include "common/code_tables.h"
#include "common/cpu_features.h"
#include "decoder/bit_reader.h"
#include "decoder/payload.h"
#include "encoder/entropy_encoder_reference.h"
#include "tests/test_support.h"

namespace {

// Seed of the random tests (ZOLVAN_TEST_SEED overrides it).
uint32_t test_seed() {
  static const uint32_t seed = ::test_seed(20240605u);
  return seed;
}

std::string bits_of(const CodeEntry& e) {
  std::string s;
  for (int k = e.length - 1; k >= 0; --k) s += ((e.code >> k) & 1) ? '1' : '0';
  return s;
}

// Every bit the writer holds, stored bytes and pending bits, as '0'/'1'.
std::string written_bits(const BitWriter& w) {
  std::string s;
  for (int i = 0; i < w.byte_count; ++i) {
    for (int k = 7; k >= 0; --k) s += ((w.buffer[i] >> k) & 1) ? '1' : '0';
  }
  const int pending = w.bit_count & 7;
  for (int k = pending - 1; k >= 0; --k) s += ((w.accumulator >> k) & 1) ? '1' : '0';
  return s;
}

// A reader over everything the writer holds: the pending bits are flushed
// on a copy, into the writer's buffer.
BitReader reader_over(const BitWriter& w) {
  BitWriter copy = w;
  bitwriter_flush(&copy);
  return bitreader_create(copy.buffer, copy.byte_count);
}

TEST(CodebookForMagnitude, BinaryDigitsOfTheLargestMagnitude) {
  const struct {
    int64_t largest;
    int codebook;
  } CASES[] = {{0, 0},  {1, 1},   {2, 2},   {3, 2},    {4, 3},  {7, 3},    {8, 4},
               {15, 4}, {16, 5},  {31, 5},  {32, 6},   {63, 6}, {64, 7},   {255, 8},
               {256, 9}, {511, 9}, {512, 10}, {-3, 0}, {int64_t{1} << 62, 63}};
  for (const auto& c : CASES) EXPECT_EQ(codebook_for_magnitude(c.largest), c.codebook) << c.largest;
}

TEST(EncodeBandValues, DocumentedGroupings) {
  struct Case {
    const char* name;
    int c;
    std::vector<int32_t> magnitude;
    std::vector<int32_t> sign;
    std::string expected;
  };
  const Case CASES[] = {
      // Triple (1, 0, 0) is entry 22, code word 1010; pair (0, 0) entry 4, 1.
      {"codebook 1, 1 0 0 0 0", 1, {1, 0, 0, 0, 0}, {1, 1, 1, 1, 1}, "1010" "1"},
      {"codebook 1, four bins: two pairs", 1, {1, 1, 0, 1}, {-1, 1, 1, -1},
       bits_of(CODEBOOK1_PAIRS[3 * 0 + 2]) + bits_of(CODEBOOK1_PAIRS[3 * 1 + 0])},
      {"codebook 1, seven bins: triple, pair, pair", 1, {0, 1, 1, 0, 0, 1, 0}, {1, 1, -1, 1, 1, 1, 1},
       bits_of(CODEBOOK1_TRIPLES[9 * 1 + 3 * 2 + 0]) + bits_of(CODEBOOK1_PAIRS[4]) +
           bits_of(CODEBOOK1_PAIRS[3 * 2 + 1])},
      // Five bins with codebook 2: two pairs and a single.
      {"codebook 2, five bins", 2, {1, 2, 0, 3, 1}, {1, -1, 1, 1, -1},
       bits_of(CODEBOOK2_PAIRS[7 * 4 + 1]) + bits_of(CODEBOOK2_PAIRS[7 * 3 + 6]) +
           bits_of(CODEBOOK2_SINGLES[2])},
      {"codebook 3", 3, {7, 4, 0, 5}, {-1, 1, -1, 1},
       bits_of(CODEBOOK3[0]) + bits_of(CODEBOOK3[11]) + bits_of(CODEBOOK3[7]) + bits_of(CODEBOOK3[12])},
      {"codebook 4", 4, {15, 8, 0, 1}, {1, -1, 1, -1},
       bits_of(CODEBOOK4[30]) + bits_of(CODEBOOK4[7]) + bits_of(CODEBOOK4[15]) + bits_of(CODEBOOK4[14])},
      {"codebook 5", 5, {31, 16, 0, 2}, {-1, 1, 1, 1},
       bits_of(CODEBOOK5[0]) + bits_of(CODEBOOK5[47]) + bits_of(CODEBOOK5[31]) + bits_of(CODEBOOK5[33])},
      // Raw: sign bit, also for a zero from a negative coefficient, then c bits.
      {"codebook 7", 7, {0, 5, 127, 0}, {-1, 1, -1, 1}, "10000000" "00000101" "11111111" "00000000"},
      {"codebook 9", 9, {511, 256, 1, 0}, {1, -1, 1, 1},
       "0111111111" "1100000000" "0000000001" "0000000000"},
  };
  for (const Case& c : CASES) {
    uint8_t buf[64] = {};
    BitWriter w = bitwriter_create(buf, sizeof buf);
    encode_band_values(&w, c.c, c.magnitude.data(), c.sign.data(), static_cast<int>(c.magnitude.size()));
    EXPECT_EQ(written_bits(w), c.expected) << c.name;
  }
}

// Every codebook 1..9 at every band width of the layout: the decoder's
// reading of the bits gives back the values, and raw signs bit for bit.
TEST(EncodeBandValues, RoundTripsEveryCodebookAndBandWidth) {
  std::mt19937 rng(test_seed());
  uint8_t buf[2048];
  for (int c = 1; c <= 9; ++c) {
    const int32_t largest = (1 << c) - 1;
    for (int b = 0; b < BAND_COUNT; ++b) {
      const int n = band_bin_count(b);
      std::vector<int32_t> magnitude(n), sign(n);
      for (int i = 0; i < n; ++i) {
        magnitude[i] = static_cast<int32_t>(rng() % static_cast<uint32_t>(largest + 1));
        sign[i] = (rng() & 1) ? -1 : 1;
      }
      magnitude[rng() % n] = largest;
      BitWriter w = bitwriter_create(buf, sizeof buf);
      encode_band_values(&w, c, magnitude.data(), sign.data(), n);
      BitReader r = reader_over(w);
      static ChannelSpectrum decoded;
      const int first = band_first_bin(b);
      decode_band_values(&r, c, first, n, &decoded);
      ASSERT_EQ(r.bits_consumed, w.bit_count) << "codebook " << c << " band " << b;
      for (int i = 0; i < n; ++i) {
        ASSERT_EQ(decoded.magnitude[first + i], magnitude[i]) << "codebook " << c << " band " << b << " bin " << i;
        // Raw bands carry the sign of zeros too.
        if (magnitude[i] != 0 || c >= 6) {
          ASSERT_EQ(decoded.sign[first + i], sign[i]) << "codebook " << c << " band " << b << " bin " << i;
        }
      }
    }
  }
}

// Widths above 31 are beyond what write_bits can shift: the field still
// has c bits, its top ones zero.
TEST(EncodeBandValues, RawWidthsAbove31KeepTheirLength) {
  const int32_t magnitude[4] = {0x7FFFFFFF, 12345, 0, 1};
  const int32_t sign[4] = {1, -1, -1, 1};
  uint8_t buf[64] = {};
  BitWriter w = bitwriter_create(buf, sizeof buf);
  encode_band_values(&w, 40, magnitude, sign, 4);
  ASSERT_EQ(w.bit_count, 4 * 41);
  BitReader r = reader_over(w);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(read_bits(&r, 1), sign[i] < 0 ? 1u : 0u);
    EXPECT_EQ(read_bits(&r, 9), 0u);
    EXPECT_EQ(read_bits(&r, 31), static_cast<uint32_t>(magnitude[i]));
  }
}

TEST(EncodeSideInfo, SilentChannelWithEqualScalefactorsIs60Bits) {
  int32_t scalefactor[BAND_COUNT];
  int32_t codebook[BAND_COUNT] = {};
  for (int32_t& s : scalefactor) s = -100;
  uint8_t buf[16] = {};
  BitWriter w = bitwriter_create(buf, sizeof buf);
  encode_side_info(&w, scalefactor, codebook);
  EXPECT_EQ(written_bits(w), std::string(8 + 24, '0') + std::string(4 + 24, '0'));

  for (int32_t& s : scalefactor) s = 0;
  w = bitwriter_create(buf, sizeof buf);
  encode_side_info(&w, scalefactor, codebook);
  EXPECT_EQ(written_bits(w), "01100100" + std::string(24, '0') + std::string(4 + 24, '0'));
}

// Random scalefactor and codebook walks within the coded ranges, including
// the extreme first fields and differences, parse back exactly.
TEST(EncodeSideInfo, RoundTripsScalefactorsAndCodebooks) {
  std::mt19937 rng(test_seed() + 1);
  for (int trial = 0; trial < 500; ++trial) {
    int32_t scalefactor[BAND_COUNT];
    int32_t codebook[BAND_COUNT];
    scalefactor[0] = trial == 0 ? -100 : trial == 1 ? 155 : static_cast<int32_t>(rng() % 256) - 100;
    codebook[0] = static_cast<int32_t>(rng() % 10);
    for (int b = 1; b < BAND_COUNT; ++b) {
      const int32_t ds = trial < 2 ? (b % 2 ? 31 : -31) : static_cast<int32_t>(rng() % 63) - 31;
      scalefactor[b] = scalefactor[b - 1] + ds;
      codebook[b] = static_cast<int32_t>(rng() % 10);
    }
    uint8_t buf[256] = {};
    BitWriter w = bitwriter_create(buf, sizeof buf);
    encode_side_info(&w, scalefactor, codebook);
    ASSERT_EQ(w.clamped_scalefactor_differences, 0);  // -31 and 31 have code words
    BitReader r = reader_over(w);
    int32_t s = static_cast<int32_t>(read_bits(&r, 8)) - 100;
    ASSERT_EQ(s, scalefactor[0]);
    for (int b = 1; b < BAND_COUNT; ++b) {
      s += read_code(&r, SCF_DIFF_CODE, SCF_DIFF_CODE_SIZE) - 31;
      ASSERT_EQ(s, scalefactor[b]) << "trial " << trial << " band " << b;
    }
    int32_t k = static_cast<int32_t>(read_bits(&r, 4));
    ASSERT_EQ(k, codebook[0]);
    for (int b = 1; b < BAND_COUNT; ++b) {
      k += read_code(&r, CODEBOOK_DIFF_CODE, CODEBOOK_DIFF_CODE_SIZE) - 10;
      ASSERT_EQ(k, codebook[b]) << "trial " << trial << " band " << b;
    }
    ASSERT_EQ(r.bits_consumed, w.bit_count);
  }
}

// A difference beyond -31..31 is counted once per band on the writer (and
// printed by no one here) and written as the nearest code word, so the
// remaining fields stay in step.
TEST(EncodeSideInfo, ScalefactorDifferenceOutOfRange) {
  int32_t scalefactor[BAND_COUNT] = {};
  int32_t codebook[BAND_COUNT] = {};
  scalefactor[3] = 40;   // +40 then -40
  scalefactor[10] = -1000000;  // -1000000 then +1000000
  uint8_t buf[64] = {};
  BitWriter w = bitwriter_create(buf, sizeof buf);
  testing::internal::CaptureStdout();
  encode_side_info(&w, scalefactor, codebook);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(w.clamped_scalefactor_differences, 4);

  BitReader r = reader_over(w);
  EXPECT_EQ(read_bits(&r, 8), 100u);
  const int expected[BAND_COUNT] = {0, 0, 0, 31, -31, 0, 0, 0, 0, 0, -31, 31};
  for (int b = 1; b < BAND_COUNT; ++b) {
    EXPECT_EQ(read_code(&r, SCF_DIFF_CODE, SCF_DIFF_CODE_SIZE) - 31, expected[b]) << b;
  }
  EXPECT_EQ(read_bits(&r, 4), 0u);
  for (int b = 1; b < BAND_COUNT; ++b) EXPECT_EQ(read_code(&r, CODEBOOK_DIFF_CODE, CODEBOOK_DIFF_CODE_SIZE), 10);
  EXPECT_EQ(r.bits_consumed, w.bit_count);
}

}  // namespace

// The coders gather fields into longer writes: the bits equal writing every
// field on its own, from every bit position of the first byte, for every
// codebook (and widths past 31), band widths 1..300 and beyond a block,
// magnitudes beyond the codebook's range and negative ones (at every
// kernel level), and side information with differences out of range.
TEST(EncodeBandValues, GroupedWritesEqualOneWritePerField) {
  std::mt19937 rng(test_seed() + 9);
  std::vector<uint8_t> buf(16384), ref(16384);
  for (int trial = 0; trial < 3000; ++trial) {
    const int c = trial % 13 == 12 ? 33 + static_cast<int>(rng() % 8) : trial % 13;
    const int n = trial % 100 == 7 ? 1025 + static_cast<int>(rng() % 100) : 1 + static_cast<int>(rng() % 300);
    std::vector<int32_t> magnitude(n), sign(n);
    const int64_t limit = c >= 31 ? 0x7FFFFFFF : (int64_t{1} << c) - 1;
    for (int i = 0; i < n; ++i) {
      magnitude[i] = static_cast<int32_t>(rng() % static_cast<uint64_t>(limit + 1));
      if (rng() % 40 == 0) magnitude[i] = static_cast<int32_t>(rng() % 2 ? limit + 1 + rng() % 100 : -1 - static_cast<int>(rng() % 100));
      sign[i] = rng() % 2 ? -1 : 1;
    }
    const int lead = static_cast<int>(rng() % 8);
    BitWriter v = bitwriter_create(ref.data(), static_cast<int32_t>(ref.size()));
    write_bits(&v, lead, 0x55);
    encode_band_values_reference(&v, c, magnitude.data(), sign.data(), n);
    for (SimdLevel level : simd_levels_available()) {
      ScopedKernelLevel guard(level);
      BitWriter w = bitwriter_create(buf.data(), static_cast<int32_t>(buf.size()));
      write_bits(&w, lead, 0x55);
      encode_band_values(&w, c, magnitude.data(), sign.data(), n);
      ASSERT_EQ(written_bits(w), written_bits(v))
          << "trial " << trial << " codebook " << c << " n " << n << " " << simd_level_name(level);
    }

    int32_t scalefactor[BAND_COUNT], codebook[BAND_COUNT];
    for (int b = 0; b < BAND_COUNT; ++b) {
      scalefactor[b] = static_cast<int32_t>(rng() % (trial % 500 == 0 ? 120 : 20)) - 60;
      codebook[b] = static_cast<int32_t>(rng() % (trial % 7 == 0 ? 30 : 10));
    }
    BitWriter x = bitwriter_create(buf.data(), static_cast<int32_t>(buf.size()));
    BitWriter y = bitwriter_create(ref.data(), static_cast<int32_t>(ref.size()));
    write_bits(&x, lead, 0x55);
    write_bits(&y, lead, 0x55);
    encode_side_info(&x, scalefactor, codebook);
    write_bits(&y, 8, (scalefactor[0] + 100) & 0xFF);
    for (int b = 1; b < BAND_COUNT; ++b) {
      const int d = std::clamp(scalefactor[b] - scalefactor[b - 1], -31, 31);
      write_code(&y, SCF_DIFF_CODE, d + 31);
    }
    write_bits(&y, 4, codebook[0] & 15);
    for (int b = 1; b < BAND_COUNT; ++b) write_code(&y, CODEBOOK_DIFF_CODE, std::clamp(codebook[b] - codebook[b - 1], -10, 10) + 10);
    ASSERT_EQ(written_bits(x), written_bits(y)) << "trial " << trial;
  }
}
