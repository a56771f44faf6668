// Golden payloads, built field by field with the project's BitWriter and
// code tables so that each test spells out the payload format, then decoded.
#include "decoder/payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/band_table.h"
#include "common/code_tables.h"
#include "common/lpc.h"
#include "common/stream_format.h"
#include "decoder/decoder_state.h"
#include "decoder/reconstruct.h"
#include "decoder/reconstruct_reference.h"
#include "encoder/bit_writer.h"
#include "tests/test_support.h"

namespace {

// One raw-coded bin: the sign bit and the magnitude field (up to 64 bits).
struct RawBin {
  bool negative;
  uint64_t bits;
};

// Writes payload fields in stream order.
class PayloadBuilder {
 public:
  PayloadBuilder() : bytes_(PAYLOAD_CAPACITY, 0) {
    writer_ = bitwriter_create(bytes_.data(), PAYLOAD_CAPACITY);
  }

  void no_filter() { write_bits(&writer_, FILTER_PRESENT_BITS, 0); }

  // Coefficients as (sign bit, magnitude) so that "negative zero" can be sent.
  void filter(const std::vector<std::pair<int, int>>& coefficients) {
    write_bits(&writer_, FILTER_PRESENT_BITS, 1);
    write_bits(&writer_, FILTER_ORDER_BITS, static_cast<int32_t>(coefficients.size()) - 1);
    for (const auto& [sign, magnitude] : coefficients) {
      write_bits(&writer_, FILTER_SIGN_BITS, sign);
      write_bits(&writer_, FILTER_MAGNITUDE_BITS, magnitude);
    }
  }

  void ms_flags(const std::vector<int>& flagged_bands) {
    for (int b = 0; b < BAND_COUNT; ++b) {
      int flag = 0;
      for (int f : flagged_bands) flag |= f == b;
      write_bits(&writer_, MS_FLAG_BITS, flag);
    }
  }

  // Fields a to e of one channel: the first scalefactor field as sent, the
  // 24 scalefactor differences, the codebook numbers as differences and the
  // noise level of every band with codebook number -1.
  void side_info(int first_scalefactor_field, const std::vector<int>& scalefactor_diffs,
                 const std::vector<int>& codebooks, const std::vector<int>& noise_levels = {}) {
    write_bits(&writer_, FIRST_SCALEFACTOR_BITS, first_scalefactor_field);
    for (int b = 1; b < BAND_COUNT; ++b) {
      const int d = b - 1 < static_cast<int>(scalefactor_diffs.size()) ? scalefactor_diffs[b - 1] : 0;
      write_code(&writer_, SCF_DIFF_CODE, d + SCF_DIFF_OFFSET);
    }
    const int first_codebook = codebooks.empty() ? 0 : codebooks[0];
    write_bits(&writer_, FIRST_CODEBOOK_BITS, first_codebook);
    int previous = first_codebook;
    for (int b = 1; b < BAND_COUNT; ++b) {
      const int c = b < static_cast<int>(codebooks.size()) ? codebooks[b] : 0;
      write_code(&writer_, CODEBOOK_DIFF_CODE, c - previous + CODEBOOK_DIFF_OFFSET);
      previous = c;
    }
    for (int level : noise_levels) write_bits(&writer_, NOISE_LEVEL_BITS, level);
  }

  // Band values with codebook 1 or 2, in the given group sizes (3: a
  // codebook 1 triple, 2: a pair, 1: a codebook 2 single).
  void grouped(int codebook, const std::vector<int>& groups, const std::vector<int>& values) {
    size_t at = 0;
    for (int size : groups) {
      const int* v = &values.at(at);
      at += size;
      if (codebook == 1 && size == 3) {
        write_code(&writer_, CODEBOOK1_TRIPLES, 9 * (v[0] + 1) + 3 * (v[1] + 1) + (v[2] + 1));
      } else if (codebook == 1) {
        write_code(&writer_, CODEBOOK1_PAIRS, 3 * (v[0] + 1) + (v[1] + 1));
      } else if (size == 2) {
        write_code(&writer_, CODEBOOK2_PAIRS, 7 * (v[0] + 3) + (v[1] + 3));
      } else {
        write_code(&writer_, CODEBOOK2_SINGLES, v[0] + 3);
      }
    }
    ASSERT_EQ(at, values.size());
  }

  // Band values with codebook 3, 4 or 5: one code word per bin.
  void singles(int codebook, const std::vector<int>& values) {
    for (int v : values) {
      if (codebook == 3) write_code(&writer_, CODEBOOK3, v + 7);
      if (codebook == 4) write_code(&writer_, CODEBOOK4, v + 15);
      if (codebook == 5) write_code(&writer_, CODEBOOK5, v + 31);
    }
  }

  // Band values with codebook c >= 6: sign bit, then c magnitude bits.
  void raw(int codebook, const std::vector<RawBin>& bins) {
    for (const RawBin& bin : bins) {
      write_bits(&writer_, RAW_SIGN_BITS, bin.negative ? 1 : 0);
      for (int k = codebook - 1; k >= 0; --k) write_bit(&writer_, k < 64 ? static_cast<int32_t>((bin.bits >> k) & 1) : 0);
    }
  }

  // A channel whose 25 bands are silent, scalefactor field 100.
  void silent_channel() { side_info(SCALEFACTOR_OFFSET, {}, {}); }

  int32_t bits() const { return writer_.bit_count; }
  // Zero bits the last flush added.
  int32_t padding_bits() const { return padding_; }

  // Flushes; returns the payload length in bytes.
  int32_t finish() {
    const int32_t before = writer_.bit_count;
    bitwriter_flush(&writer_);
    padding_ = writer_.bit_count - before;
    return writer_.byte_count;
  }

  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  BitWriter writer_;
  int32_t padding_ = 0;
};

std::vector<uint8_t> bytes_from_bit_string(const std::string& bits) {
  std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  return out;
}

std::string zeros(int n) { return std::string(n, '0'); }

class Payload : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.reset(decoder_state_create());
    ASSERT_NE(state_, nullptr);
    pair_ = std::make_unique<PairSpectra>();
  }

  // Decodes a payload into pair_ and checks that exactly `bits` were read.
  void decode(const uint8_t* bytes, int32_t limit, int32_t bits) {
    BitReader r = bitreader_create(bytes, limit);
    decode_pair_spectra(reconstruct(), &r, pair_.get());
    EXPECT_EQ(r.bits_consumed, bits);
  }

  ReconstructState* reconstruct() { return &state_->reconstruct; }
  const float* coefficients(int channel) const { return pair_->frame[channel]; }

  // The stream under test: a new run in every test.
  std::unique_ptr<DecoderState, void (*)(DecoderState*)> state_{nullptr, decoder_state_destroy};
  std::unique_ptr<PairSpectra> pair_;
};

TEST_F(Payload, SilentPairIs147BitsIn19Bytes) {
  PayloadBuilder p;
  p.no_filter();
  p.no_filter();
  p.ms_flags({});
  p.side_info(0, {}, {});  // any scalefactors: all bands silent
  p.side_info(0, {}, {});
  EXPECT_EQ(p.bits(), 147);
  const int32_t length = p.finish();
  EXPECT_EQ(length, 19);

  decode(p.bytes().data(), length, 147);
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(pair_->filter[c].order, 0);
    for (int b = 0; b < BAND_COUNT; ++b) {
      EXPECT_EQ(pair_->spectrum[c].codebook[b], 0);
      EXPECT_EQ(pair_->spectrum[c].scalefactor[b], -SCALEFACTOR_OFFSET);
    }
    for (int i = 0; i < BLOCK_LENGTH; ++i) ASSERT_EQ(coefficients(c)[i], 0.0f);
  }

  // Through decode_channel_pair, twice (the overlap store is all zeros as
  // well), and with no bytes at all: every bit reads as 0, which is the
  // same silent payload.
  int16_t out_a[BLOCK_LENGTH], out_b[BLOCK_LENGTH];
  for (int32_t limit : {length, length, 0}) {
    BitReader r = bitreader_create(p.bytes().data(), limit);
    decode_channel_pair(state_.get(), &r, 0, out_a, out_b);
    for (int j = 0; j < BLOCK_LENGTH; ++j) {
      ASSERT_EQ(out_a[j], 0);
      ASSERT_EQ(out_b[j], 0);
    }
  }
}

// The band-0 example: channel A holds 1, 0, 0, 0, 0 in band 0 with every
// scalefactor 0; everything else is silent.
std::string band0_example_bits() {
  const std::string channel_a = "01100100" + zeros(24) + "0001" + "10" + zeros(23) + "1010" + "1";
  const std::string channel_b = "01100100" + zeros(24) + "0000" + zeros(24);
  return "0" "0" + zeros(25) + channel_a + channel_b;
}

TEST_F(Payload, Band0ExampleIs153BitsAndDecodesToOneAtBin0) {
  PayloadBuilder p;
  p.no_filter();
  p.no_filter();
  p.ms_flags({});
  p.side_info(SCALEFACTOR_OFFSET, {}, {1});
  p.grouped(1, {3, 2}, {1, 0, 0, 0, 0});  // triple index 22, pair index 4
  p.silent_channel();
  EXPECT_EQ(p.bits(), 153);
  const int32_t length = p.finish();
  EXPECT_EQ(length, 20);

  const std::string bits = band0_example_bits();
  ASSERT_EQ(bits.size(), 153u);
  const std::vector<uint8_t> expected = bytes_from_bit_string(bits);
  EXPECT_EQ(std::vector<uint8_t>(p.bytes().begin(), p.bytes().begin() + length), expected);

  decode(expected.data(), static_cast<int32_t>(expected.size()), 153);
  EXPECT_EQ(pair_->spectrum[0].codebook[0], 1);
  EXPECT_EQ(pair_->spectrum[0].codebook[1], 0);
  for (int i = 0; i < BLOCK_LENGTH; ++i) {
    ASSERT_EQ(coefficients(0)[i], i == 0 ? 1.0f : 0.0f) << i;
    ASSERT_EQ(coefficients(1)[i], 0.0f) << i;
  }
}

// Bits past the record's limit read as zeros, whatever the buffer holds
// after it.
TEST_F(Payload, BitsPastTheLimitAreZeroNotBufferContents) {
  const std::vector<uint8_t> payload = bytes_from_bit_string(band0_example_bits());
  constexpr int32_t CUT = 9;  // inside channel A's side information
  std::vector<uint8_t> garbage(PAYLOAD_CAPACITY, 0xFF);
  std::vector<uint8_t> clean(PAYLOAD_CAPACITY, 0x00);
  std::copy(payload.begin(), payload.begin() + CUT, garbage.begin());
  std::copy(payload.begin(), payload.begin() + CUT, clean.begin());

  PairSpectra expected;
  BitReader r_clean = bitreader_create(clean.data(), PAYLOAD_CAPACITY);
  decode_pair_spectra(reconstruct(), &r_clean, &expected);

  BitReader r = bitreader_create(garbage.data(), CUT);
  decode_pair_spectra(reconstruct(), &r, pair_.get());
  EXPECT_TRUE(r.exhausted);
  EXPECT_EQ(r.bytes_loaded, CUT);
  for (int c = 0; c < 2; ++c) {
    for (int b = 0; b < BAND_COUNT; ++b) {
      EXPECT_EQ(pair_->spectrum[c].scalefactor[b], expected.spectrum[c].scalefactor[b]);
      EXPECT_EQ(pair_->spectrum[c].codebook[b], expected.spectrum[c].codebook[b]);
    }
    for (int i = 0; i < BLOCK_LENGTH; ++i) ASSERT_EQ(coefficients(c)[i], expected.frame[c][i]);
  }
}

TEST_F(Payload, FirstScalefactorFieldAndDifferences) {
  struct Case {
    int field;
    int diff;  // every one of the 24 differences
    int band24;
  };
  const Case CASES[] = {{0, 0, -100}, {255, 0, 155}, {100, 31, 744}, {0, -31, -844}, {255, 31, 899}};
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.field);
    PayloadBuilder p;
    p.side_info(c.field, std::vector<int>(24, c.diff), {});
    BitReader r = bitreader_create(p.bytes().data(), PAYLOAD_CAPACITY);
    decode_channel_spectrum(reconstruct(), &r, &pair_->spectrum[0], pair_->frame[0]);
    EXPECT_EQ(pair_->spectrum[0].scalefactor[0], c.field - SCALEFACTOR_OFFSET);
    EXPECT_EQ(pair_->spectrum[0].scalefactor[24], c.band24);
    EXPECT_EQ(r.bits_consumed, p.bits());
  }
}

// Bands of every codebook number 1..9 with the group layouts of the format:
// codebook 1 takes triples while more than four or exactly three bins
// remain, then pairs; codebook 2 takes pairs and ends an odd band with a
// single.
TEST_F(Payload, EveryCodebookNumberDecodesItsBandValues) {
  // Band sizes: 0:5 1:5 2:4 3:5 4:5 5:6 6:6 7:7 8:8 9:8 10:10 11:11 12:13 13:15.
  const std::vector<int> codebooks = {1, 2, 1, 3, 4, 5, 6, 1, 1, 7, 1, 8, 9, 2, 0};
  struct Band {
    int band;
    std::vector<int> values;     // signed values; for raw bands the magnitudes
    std::vector<bool> negative;  // raw bands: the sign bits
  };
  const std::vector<Band> bands = {
      {0, {1, 0, 0, -1, 1}, {}},                  // triple, pair
      {1, {-3, 3, 2, -2, -1}, {}},                // pair, pair, single
      {2, {-1, -1, 1, 1}, {}},                    // pair, pair
      {3, {-7, 7, 0, 4, -5}, {}},
      {4, {-15, 15, 8, -8, 0}, {}},
      {5, {-31, 31, 16, -17, 0, 1}, {}},
      {6, {63, 0, 1, 32, 5, 17}, {false, false, true, true, false, true}},
      {7, {1, 1, 1, -1, 0, 0, -1}, {}},           // triple, pair, pair
      {8, {-1, 0, 1, 1, 0, -1, 0, 1}, {}},        // triple, triple, pair
      {9, {127, 0, 0, 64, 1, 100, 3, 0}, {false, true, false, true, true, false, false, true}},
      {10, {1, -1, 0, 0, 0, 1, -1, -1, 1, 0}, {}},  // triple, triple, pair, pair
      {11, {255, 128, 0, 1, 2, 3, 200, 77, 254, 9, 11}, {true, false, false, true, false, false, true, false, true, false, true}},
      {12, {511, 256, 0, 300, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {false, true, false, true, false, true, false, true, false, true, false, true, false}},
      {13, {3, -3, 0, 1, -1, 2, -2, 3, 3, -3, -3, 0, 0, 1, -2}, {}},  // 7 pairs, single
  };
  const std::vector<std::vector<int>> groups = {
      {3, 2}, {2, 2, 1}, {2, 2}, {}, {}, {}, {}, {3, 2, 2}, {3, 3, 2}, {}, {3, 3, 2, 2}, {}, {},
      {2, 2, 2, 2, 2, 2, 2, 1}};

  PayloadBuilder p;
  p.no_filter();
  p.no_filter();
  p.ms_flags({});
  p.side_info(SCALEFACTOR_OFFSET, {}, codebooks);
  for (const Band& band : bands) {
    const int c = codebooks[band.band];
    ASSERT_EQ(static_cast<int>(band.values.size()), band_bin_count(band.band)) << band.band;
    if (c <= 2) {
      p.grouped(c, groups[band.band], band.values);
    } else if (c <= 5) {
      p.singles(c, band.values);
    } else {
      std::vector<RawBin> raw;
      for (size_t i = 0; i < band.values.size(); ++i) {
        raw.push_back({band.negative[i], static_cast<uint64_t>(band.values[i])});
      }
      p.raw(c, raw);
    }
  }
  p.silent_channel();
  const int32_t bits = p.bits();
  decode(p.bytes().data(), p.finish(), bits);

  const ChannelSpectrum& s = pair_->spectrum[0];
  for (const Band& band : bands) {
    SCOPED_TRACE(testing::Message() << "band " << band.band << " codebook " << codebooks[band.band]);
    EXPECT_EQ(s.codebook[band.band], codebooks[band.band]);
    const int first = band_first_bin(band.band);
    for (size_t i = 0; i < band.values.size(); ++i) {
      const int bin = first + static_cast<int>(i);
      const bool raw = !band.negative.empty();
      const int magnitude = std::abs(band.values[i]);
      const int sign = raw ? (band.negative[i] ? -1 : 1) : (band.values[i] < 0 ? -1 : 1);
      EXPECT_EQ(s.magnitude[bin], magnitude) << "bin " << bin;
      EXPECT_EQ(s.sign[bin], sign) << "bin " << bin;
      // Scalefactor 0: the coefficient is sign * magnitude^(4/3).
      const float expected = magnitude == 0 ? 0.0f
                                            : static_cast<float>(sign * std::pow(static_cast<double>(magnitude),
                                                                                 static_cast<double>(4.0f / 3.0f)));
      EXPECT_EQ(coefficients(0)[bin], expected) << "bin " << bin;
    }
  }
  // Spot values: magnitude 1 is exactly 1, magnitude 8 is 16.000002.
  EXPECT_EQ(coefficients(0)[band_first_bin(0)], 1.0f);
  EXPECT_EQ(coefficients(0)[band_first_bin(4) + 2], 16.000002f);
  EXPECT_EQ(coefficients(0)[band_first_bin(4) + 3], -16.000002f);
  // A sign bit of 1 with magnitude 0 (codebook 7) is a zero bin.
  EXPECT_EQ(s.sign[band_first_bin(9) + 1], -1);
  EXPECT_EQ(coefficients(0)[band_first_bin(9) + 1], 0.0f);
  for (int i = band_first_bin(14); i < BLOCK_LENGTH; ++i) {
    ASSERT_EQ(s.magnitude[i], 0);
    ASSERT_EQ(s.sign[i], 0);
    ASSERT_EQ(coefficients(0)[i], 0.0f);
  }
}

// Codebook numbers far above 31: the magnitude field is read bit by bit and
// only its last 32 bits are kept, as a two's-complement int32 (negative
// results reconstruct as zero).
TEST_F(Payload, RawWidthsAbove31KeepTheLow32Bits) {
  // Codebook numbers 15, 25, 35, 40, 30, 20, 10, then 0.
  const std::vector<int> codebooks = {15, 25, 35, 40, 30, 20, 10};
  struct Case {
    int band;
    uint64_t bits;
    int32_t magnitude;
  };
  const Case CASES[] = {
      {0, 0x7FFF, 0x7FFF},
      {1, 0x1FFFFFF, 0x1FFFFFF},
      {2, 0x7FFFFFFFFull, -1},                 // 35 ones: low 32 bits all set
      {3, 0xFF00000003ull, 3},                 // high bits vanish
      {3, 0x0080000001ull, std::numeric_limits<int32_t>::min() + 1},
      {4, 0x3FFFFFFF, 0x3FFFFFFF},
      {5, 0xFFFFF, 0xFFFFF},
      {6, 0x3FF, 0x3FF},
  };
  PayloadBuilder p;
  p.no_filter();
  p.no_filter();
  p.ms_flags({});
  p.side_info(SCALEFACTOR_OFFSET, {}, codebooks);
  std::vector<int> bin_of_case;
  for (int b = 0; b < 7; ++b) {
    std::vector<RawBin> bins(band_bin_count(b), RawBin{false, 0});
    int next = 0;
    for (const Case& c : CASES) {
      if (c.band != b) continue;
      bin_of_case.push_back(band_first_bin(b) + next);
      bins[next++] = {false, c.bits};
    }
    p.raw(codebooks[b], bins);
  }
  p.silent_channel();
  const int32_t bits = p.bits();
  decode(p.bytes().data(), p.finish(), bits);

  for (size_t n = 0; n < std::size(CASES); ++n) {
    const int bin = bin_of_case[n];
    EXPECT_EQ(pair_->spectrum[0].magnitude[bin], CASES[n].magnitude) << "bin " << bin;
    if (CASES[n].magnitude < 1) {
      EXPECT_EQ(coefficients(0)[bin], 0.0f) << "bin " << bin;
    } else {
      EXPECT_GT(coefficients(0)[bin], 0.0f) << "bin " << bin;
    }
  }
  EXPECT_EQ(pair_->spectrum[0].codebook[7], 0);
}

// Codebook -1 reads an 8-bit noise level; -2 reads nothing and is silent; a
// noise band of level 0 stays silent and draws nothing. The generator runs
// on across channels: channel B's noise continues channel A's sequence.
TEST_F(Payload, NoiseBandsDrawInDecodingOrder) {
  PayloadBuilder p;
  p.no_filter();
  p.no_filter();
  p.ms_flags({});
  // A: band 1 noise level 8, band 2 codebook -2, band 3 noise level 0.
  p.side_info(SCALEFACTOR_OFFSET, {}, {0, -1, -2, -1, 0}, {8, 0});
  // B: band 1 noise level 16.
  p.side_info(SCALEFACTOR_OFFSET, {}, {0, -1, 0}, {16});
  const int32_t bits = p.bits();
  decode(p.bytes().data(), p.finish(), bits);

  EXPECT_EQ(pair_->spectrum[0].noise_level[1], 8);
  EXPECT_EQ(pair_->spectrum[0].noise_level[3], 0);
  EXPECT_EQ(pair_->spectrum[0].codebook[2], -2);
  EXPECT_EQ(pair_->spectrum[1].noise_level[1], 16);

  // rand() after srand(1): the first ten draws.
  const double draws[10] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
  struct Expect {
    int channel;
    int first_draw;
    double rss;
  };
  for (const Expect& e : {Expect{0, 0, 2.0}, Expect{1, 5, 4.0}}) {
    SCOPED_TRACE(e.channel);
    double sum = 0;
    for (int i = 0; i < 5; ++i) sum += (draws[e.first_draw + i] - 16383) * (draws[e.first_draw + i] - 16383);
    const double scale = e.rss / static_cast<double>(static_cast<float>(std::sqrt(sum)));
    double rss = 0;
    for (int i = 0; i < 5; ++i) {
      const float x = coefficients(e.channel)[5 + i];
      EXPECT_EQ(x, static_cast<float>((draws[e.first_draw + i] - 16383) * scale)) << i;
      rss += static_cast<double>(x) * x;
    }
    EXPECT_NEAR(std::sqrt(rss), e.rss, 1e-6);
    for (int i = 0; i < BLOCK_LENGTH; ++i) {
      if (i < 5 || i >= 10) {
        ASSERT_EQ(coefficients(e.channel)[i], 0.0f) << i;
      }
    }
  }
  // The first noise bin of the run is -16342 before scaling.
  EXPECT_LT(coefficients(0)[5], 0.0f);
}

// Both filters are read before the flags and run after mid/side: band 10 is
// flagged with a silent side, so B starts as a copy of A's band 10 and is
// then filtered with its own coefficients.
TEST_F(Payload, PredictionFiltersAreReadAndAppliedAfterMidSide) {
  PayloadBuilder p;
  p.filter({{0, 4}});                  // A: order 1, q = 4
  p.filter({{1, 3}, {1, 0}, {0, 7}});  // B: order 3, q = -3, 0 (sign 1, magnitude 0), 7
  p.ms_flags({10});
  // A: bands 9 and 10 (bins 51..68) with codebook 3.
  p.side_info(SCALEFACTOR_OFFSET, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 3});
  const std::vector<int> values = {1, -2, 3, -4, 5, -6, 7, 6, 5, 4, 3, 2, 1, -1, -2, -3, -4, -5};
  p.singles(3, values);
  p.silent_channel();
  const int32_t bits = p.bits();
  decode(p.bytes().data(), p.finish(), bits);

  const PredictionFilter& fa = pair_->filter[0];
  EXPECT_EQ(fa.order, 1);
  EXPECT_EQ(fa.q[1], 4);
  EXPECT_FLOAT_EQ(fa.a[1], 0.7431448f);
  const PredictionFilter& fb = pair_->filter[1];
  ASSERT_EQ(fb.order, 3);
  EXPECT_EQ(fb.q[1], -3);
  EXPECT_EQ(fb.q[2], 0);
  EXPECT_EQ(fb.q[3], 7);
  EXPECT_EQ(fb.a[3], reflection_from_q(7));

  // Input of the filters: A's decoded values; B holds them in band 10 only.
  std::vector<double> input_a(BLOCK_LENGTH, 0.0), input_b(BLOCK_LENGTH, 0.0);
  for (int i = 51; i < 69; ++i) {
    const int v = values[i - 51];
    input_a[i] = static_cast<float>((v < 0 ? -1 : 1) * std::pow(std::abs(v), static_cast<double>(4.0f / 3.0f)));
    if (i >= 59) input_b[i] = input_a[i];
  }
  // Bins up to 59 unchanged; bin 60 = x[60] - a[1] x[59]; every later bin
  // uses its filtered neighbours, so the filter's inverse restores the input.
  const float* x = coefficients(0);
  for (int i = 0; i <= 59; ++i) EXPECT_EQ(x[i], input_a[i]) << i;
  EXPECT_EQ(x[60], static_cast<float>(input_a[60] - static_cast<double>(fa.a[1]) * x[59]));
  const float* y = coefficients(1);
  for (int i = 0; i <= 59; ++i) EXPECT_EQ(y[i], input_b[i]) << i;
  for (int j = 60; j < BLOCK_LENGTH; ++j) {
    ASSERT_NEAR(x[j] + static_cast<double>(fa.a[1]) * x[j - 1], input_a[j], 1e-4) << j;
    double fir = y[j];
    for (int m = 1; m <= std::min(3, j - 59); ++m) fir += static_cast<double>(fb.a[m]) * y[j - m];
    ASSERT_NEAR(fir, input_b[j], 1e-4) << j;
  }
  EXPECT_NE(x[100], 0.0f);  // the all-pole filter rings on past the band
}

TEST_F(Payload, MidSideRestoresBothChannels) {
  PayloadBuilder p;
  p.no_filter();
  p.no_filter();
  p.ms_flags({0, 1});
  // A: band 0 = 1, 0, 0, 0, 0 (codebook 1), band 1 codebook 3.
  p.side_info(SCALEFACTOR_OFFSET, {}, {1, 3});
  p.grouped(1, {3, 2}, {1, 0, 0, 0, 0});
  p.singles(3, {7, 1, 0, -1, 2});
  // B: band 0 silent, band 1 codebook 3.
  p.side_info(SCALEFACTOR_OFFSET, {}, {0, 3});
  p.singles(3, {1, 1, -1, -1, 0});
  const int32_t bits = p.bits();
  decode(p.bytes().data(), p.finish(), bits);

  // Band 0: side all zero, so A = B = the decoded A.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(coefficients(0)[i], i == 0 ? 1.0f : 0.0f);
    EXPECT_EQ(coefficients(1)[i], coefficients(0)[i]);
  }
  const float m[5] = {dequantize_value(1, 7, 1.0f), 1.0f, 0.0f, -1.0f, dequantize_value(1, 2, 1.0f)};
  const float s[5] = {1.0f, 1.0f, -1.0f, -1.0f, 0.0f};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(coefficients(0)[5 + i], m[i] + s[i]) << i;
    EXPECT_EQ(coefficients(1)[5 + i], m[i] - s[i]) << i;
  }
}

// Largest scalefactors overflow the gain to infinity; the synthesis turns
// the resulting infinities and NaNs into clipped samples.
TEST_F(Payload, HugeScalefactorsClipWithoutUndefinedBehaviour) {
  PayloadBuilder p;
  p.no_filter();
  p.no_filter();
  p.ms_flags({24});  // mid/side of inf and inf: inf and NaN
  std::vector<int> codebooks(25, 0);
  codebooks[24] = 1;
  p.side_info(255, std::vector<int>(24, 31), codebooks);
  std::vector<int> band24(297, 0);
  band24[0] = 1;
  std::vector<int> groups(99, 3);
  p.grouped(1, groups, band24);
  p.side_info(255, std::vector<int>(24, 31), codebooks);
  p.grouped(1, groups, band24);
  const int32_t length = p.finish();

  BitReader r = bitreader_create(p.bytes().data(), length);
  int16_t out_a[BLOCK_LENGTH], out_b[BLOCK_LENGTH];
  decode_channel_pair(state_.get(), &r, 6, out_a, out_b);
  for (int j = 0; j < BLOCK_LENGTH; ++j) {
    ASSERT_EQ(std::abs(out_a[j]), 32767) << j;
    ASSERT_EQ(std::abs(out_b[j]), 32767) << j;
  }
  decode(p.bytes().data(), length, r.bits_consumed);
  EXPECT_EQ(pair_->spectrum[0].scalefactor[24], 899);
  EXPECT_TRUE(std::isinf(coefficients(0)[727]));
  EXPECT_TRUE(std::isnan(coefficients(1)[727]));
}

// The largest codebook numbers the syntax can reach: 15 and 24 steps of
// +10 give 255 magnitude bits per bin. Every bin reads exactly its sign bit
// and 255 bits, all within one 65535-byte payload.
TEST_F(Payload, LargestCodebookNumbersReadTheirFullWidth) {
  std::vector<int> codebooks(BAND_COUNT);
  for (int b = 0; b < BAND_COUNT; ++b) codebooks[b] = 15 + 10 * b;
  PayloadBuilder p;
  p.no_filter();
  p.no_filter();
  p.ms_flags({});
  for (int channel = 0; channel < 2; ++channel) {
    p.side_info(SCALEFACTOR_OFFSET, {}, codebooks);
    for (int b = 0; b < BAND_COUNT; ++b) p.raw(codebooks[b], std::vector<RawBin>(band_bin_count(b), RawBin{true, 5}));
  }
  const int32_t bits = p.bits();
  const int32_t length = p.finish();
  ASSERT_LE(length, PAYLOAD_CAPACITY);
  decode(p.bytes().data(), length, bits);
  for (int c = 0; c < 2; ++c) {
    EXPECT_EQ(pair_->spectrum[c].codebook[24], 255);
    for (int i = 0; i < BLOCK_LENGTH; ++i) {
      ASSERT_EQ(pair_->spectrum[c].magnitude[i], 5) << i;
      ASSERT_EQ(pair_->spectrum[c].sign[i], -1) << i;
    }
  }
}

// A payload using most of the syntax: filters of order 16 and 1, mid/side
// flags, scalefactor steps, a noise band and codebooks 1..9. Returns its
// length in bytes.
int32_t build_rich_payload(PayloadBuilder* p) {
  p->filter({{0, 4}, {1, 7}, {0, 2}, {0, 6}, {1, 5}, {0, 1}, {1, 1}, {0, 3}, {1, 2}, {0, 7}, {1, 6}, {0, 5}, {1, 3}, {0, 2}, {1, 4}, {0, 1}});
  p->filter({{1, 1}});
  p->ms_flags({0, 3, 11, 13, 24});
  // A: bands 0..10 codebooks 1, 2, 1, 3..9, 1; band 11 noise; band 13 codebook 2.
  p->side_info(120, {3, -2, 1, 0, 5}, {1, 2, 1, 3, 4, 5, 6, 7, 8, 9, 1, -1, 0, 2}, {40});
  p->grouped(1, {3, 2}, {1, 0, -1, 1, 1});
  p->grouped(2, {2, 2, 1}, {3, -3, 2, 0, 1});
  p->grouped(1, {2, 2}, {1, -1, 0, 1});
  p->singles(3, {7, -7, 0, 1, 2});
  p->singles(4, {15, -15, 0, 1, 2});
  p->singles(5, {31, -31, 0, 1, 2, 3});
  p->raw(6, std::vector<RawBin>(6, RawBin{true, 33}));
  p->raw(7, std::vector<RawBin>(7, RawBin{false, 100}));
  p->raw(8, std::vector<RawBin>(8, RawBin{true, 200}));
  p->raw(9, std::vector<RawBin>(8, RawBin{false, 500}));
  p->grouped(1, {3, 3, 2, 2}, {1, 1, 1, 0, 0, 0, -1, -1, 1, 0});
  p->grouped(2, {2, 2, 2, 2, 2, 2, 2, 1}, {1, 2, 3, -1, -2, -3, 0, 0, 1, 1, 2, -2, 3, 0, -1});
  // B: band 0 codebook 2, band 11 noise.
  p->side_info(90, {}, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1}, {12});
  p->grouped(2, {2, 2, 1}, {-1, 2, 0, 3, -3});
  return p->finish();
}

// Pins current output: the reconstructed spectra of the rich payload
// (dequantization, noise, mid/side and both filters), bit for bit. A change
// here means the decoder's numerics changed.
TEST_F(Payload, RichPayloadSpectraArePinned) {
  PayloadBuilder p;
  const int32_t length = build_rich_payload(&p);
  decode(p.bytes().data(), length, 8 * length - p.padding_bits());
  uint64_t hash = 14695981039346656037ull;  // FNV-1a over the float bits
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < BLOCK_LENGTH; ++i) {
      uint32_t bits;
      std::memcpy(&bits, &coefficients(c)[i], sizeof bits);
      for (int k = 0; k < 4; ++k) {
        hash ^= (bits >> (8 * k)) & 0xFF;
        hash *= 1099511628211ull;
      }
    }
  }
  EXPECT_EQ(hash, 661968895693936618ull);
}


// What a stream carries from pair to pair (the overlap store and the noise
// generator) makes the same payload decode differently the second time;
// decoder_state_reset starts a new run, which decodes as the first did.
TEST_F(Payload, ResetStateDecodesAsANewRun) {
  PayloadBuilder p;
  const int32_t length = build_rich_payload(&p);  // has noise bands
  auto decode_pair = [&] {
    std::vector<int16_t> out(2 * BLOCK_LENGTH);
    BitReader r = bitreader_create(p.bytes().data(), length);
    decode_channel_pair(state_.get(), &r, 2, out.data(), out.data() + BLOCK_LENGTH);
    return out;
  };
  const std::vector<int16_t> first = decode_pair();
  EXPECT_NE(decode_pair(), first);
  decoder_state_reset(state_.get());
  EXPECT_EQ(decode_pair(), first);
  // The noise generator alone: the overlap store cleared by hand, the
  // generator left where two pairs took it.
  decode_pair();
  overlap_store_clear(&state_->overlap);
  EXPECT_NE(decode_pair(), first);
}

// The coefficients decode_channel_spectrum reconstructs while reading equal
// the dequantization of the values it read, bit for bit, for every kind of
// band: random side information (codebooks -1 to 12, scalefactors across
// the range) followed by random value bits, under random limits.
TEST_F(Payload, CoefficientsEqualTheDequantizedValuesRead) {
  std::mt19937 rng(test_seed(20261213u));
  for (int trial = 0; trial < 300; ++trial) {
    PayloadBuilder p;
    std::vector<int> diffs(BAND_COUNT - 1), codebooks(BAND_COUNT), levels;
    for (int& d : diffs) d = static_cast<int>(rng() % 63) - 31;
    codebooks[0] = static_cast<int>(rng() % 10);
    for (int b = 1; b < BAND_COUNT; ++b) {
      codebooks[b] = std::clamp(codebooks[b - 1] + static_cast<int>(rng() % 9) - 4, -1, 12);
      if (codebooks[b] == -1) levels.push_back(static_cast<int>(rng() % 256));
    }
    p.side_info(static_cast<int>(rng() % 256), diffs, codebooks, levels);
    const int32_t header_bytes = p.finish();
    std::vector<uint8_t>& bytes = p.bytes();
    for (int32_t i = header_bytes; i < PAYLOAD_CAPACITY; ++i) bytes[i] = static_cast<uint8_t>(rng());
    const int32_t limit = rng() % 4 == 0 ? header_bytes + static_cast<int32_t>(rng() % 64) : PAYLOAD_CAPACITY;

    ChannelSpectrum spectrum{};
    std::vector<float> decoded(BLOCK_LENGTH, 99.0f), expected(BLOCK_LENGTH, 99.0f);
    BitReader r = bitreader_create(bytes.data(), limit);
    decode_channel_spectrum(reconstruct(), &r, &spectrum, decoded.data());
    dequantize_spectrum_reference(spectrum, expected.data());
    for (int i = 0; i < BLOCK_LENGTH; ++i) {
      if (spectrum.noise_level[band_of_bin[i]] != 0) continue;  // noise, drawn afterwards
      ASSERT_EQ(std::memcmp(&decoded[i], &expected[i], sizeof(float)), 0)
          << "trial " << trial << " bin " << i << " codebook " << spectrum.codebook[band_of_bin[i]]
          << " magnitude " << spectrum.magnitude[i] << " sign " << spectrum.sign[i];
    }
  }
}

// Random and mutated payloads under every kind of limit: decoding must
// stay in bounds and terminate (run this under AddressSanitizer and
// UndefinedBehaviorSanitizer). Set ZOLVAN_TEST_SEED to replay another seed.
TEST_F(Payload, RandomAndMutatedPayloadsDecodeSafely) {
  const uint32_t seed = test_seed(20240611u);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 rng(seed);

  // A valid payload to mutate.
  PayloadBuilder base;
  const int32_t base_length = build_rich_payload(&base);
  const std::vector<uint8_t> base_bytes(base.bytes().begin(), base.bytes().begin() + base_length);

  std::vector<uint8_t> buffer(PAYLOAD_CAPACITY);
  int16_t out_a[BLOCK_LENGTH], out_b[BLOCK_LENGTH];
  // Constant fills first: all ones give codebook numbers up to 39 (raw
  // widths above 32) and prediction filters of order 16.
  for (uint8_t fill : {0x00, 0xFF, 0xAA, 0x55}) {
    std::fill(buffer.begin(), buffer.end(), fill);
    BitReader r = bitreader_create(buffer.data(), PAYLOAD_CAPACITY);
    decode_channel_pair(state_.get(), &r, 0, out_a, out_b);
  }
  for (uint8_t& byte : buffer) byte = static_cast<uint8_t>(rng());
  constexpr int ITERATIONS = 3000;
  constexpr int REFRESHED_BYTES = 4096;
  for (int n = 0; n < ITERATIONS; ++n) {
    int32_t limit;
    const bool mutated = n % 2 == 1;
    if (mutated) {
      std::copy(base_bytes.begin(), base_bytes.end(), buffer.begin());
      const int flips = 1 + static_cast<int>(rng() % 8);
      for (int f = 0; f < flips; ++f) buffer[rng() % base_length] ^= static_cast<uint8_t>(1u << (rng() % 8));
      limit = rng() % 4 == 0 ? static_cast<int32_t>(rng() % (base_length + 1)) : base_length;
    } else {
      for (int i = 0; i < REFRESHED_BYTES; ++i) buffer[i] = static_cast<uint8_t>(rng());
      switch (rng() % 3) {
        case 0: limit = static_cast<int32_t>(rng() % 65); break;
        case 1: limit = static_cast<int32_t>(rng() % (PAYLOAD_CAPACITY + 1)); break;
        default: limit = PAYLOAD_CAPACITY; break;
      }
    }
    BitReader r = bitreader_create(buffer.data(), limit);
    const int p = 2 * static_cast<int>(rng() % 4);
    decode_channel_pair(state_.get(), &r, p, out_a, out_b);
    ASSERT_LE(r.bytes_loaded, limit) << "iteration " << n;
    for (int j = 0; j < BLOCK_LENGTH; ++j) {
      ASSERT_GE(out_a[j], -32767);
      ASSERT_GE(out_b[j], -32767);
    }
  }
}

}  // namespace
