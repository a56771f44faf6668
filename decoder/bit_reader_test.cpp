#include "decoder/bit_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/code_tables.h"
#include "encoder/bit_writer.h"

namespace {

TEST(BitReader, ReadsMostSignificantBitFirst) {
  const uint8_t bytes[] = {0xA5, 0x3C, 0xFF, 0x01};
  BitReader r = bitreader_create(bytes, 4);
  EXPECT_EQ(read_bits(&r, 0), 0u);  // n = 0 reads nothing
  EXPECT_EQ(r.bits_consumed, 0);
  EXPECT_EQ(read_bit(&r), 1);
  EXPECT_EQ(read_bit(&r), 0);
  EXPECT_EQ(read_bits(&r, 6), 0x25u);  // rest of 0xA5
  EXPECT_EQ(read_bits(&r, 12), 0x3CFu);  // crosses a byte boundary
  EXPECT_EQ(read_bits(&r, 12), 0xF01u);
  EXPECT_EQ(r.bits_consumed, 32);
  EXPECT_EQ(r.bytes_loaded, 4);
  EXPECT_FALSE(r.exhausted);
}

TEST(BitReader, ReadsAllThirtyTwoBits) {
  const uint8_t bytes[] = {0xDE, 0xAD, 0xBE, 0xEF};
  BitReader r = bitreader_create(bytes, 4);
  EXPECT_EQ(read_bits(&r, 32), 0xDEADBEEFu);
}

TEST(BitReader, PastTheLimitPendingBitsComeFirstThenZeros) {
  // The byte after the limit must never be read.
  const uint8_t bytes[] = {0xA5, 0xFF, 0xFF};
  BitReader r = bitreader_create(bytes, 1);
  EXPECT_EQ(read_bits(&r, 3), 0x5u);  // 101
  EXPECT_FALSE(r.exhausted);
  // The 5 pending bits of 0xA5 (00101), then zeros.
  EXPECT_EQ(read_bits(&r, 13), 0x5u << 8);
  EXPECT_TRUE(r.exhausted);
  EXPECT_EQ(r.bytes_loaded, 1);
  EXPECT_EQ(read_bits(&r, 32), 0u);
  EXPECT_EQ(r.bits_consumed, 48);
}

TEST(BitReader, ExhaustedOnlyWhenAByteBeyondTheLimitIsNeeded) {
  const uint8_t bytes[] = {0xFF, 0xFF};
  BitReader r = bitreader_create(bytes, 2);
  EXPECT_EQ(read_bits(&r, 16), 0xFFFFu);
  EXPECT_FALSE(r.exhausted);
  EXPECT_EQ(read_bit(&r), 0);
  EXPECT_TRUE(r.exhausted);
}

TEST(BitReader, ZeroAndNegativeLimitsReadOnlyZeros) {
  const uint8_t bytes[] = {0xFF};
  for (int32_t limit : {0, -5}) {
    BitReader r = bitreader_create(bytes, limit);
    EXPECT_EQ(read_bits(&r, 20), 0u);
    EXPECT_TRUE(r.exhausted);
    EXPECT_EQ(r.bytes_loaded, 0);
  }
}

struct Table {
  const char* name;
  const CodeEntry* entries;
  int size;
};

const Table TABLES[] = {
    {"SCF_DIFF_CODE", SCF_DIFF_CODE, SCF_DIFF_CODE_SIZE},
    {"CODEBOOK_DIFF_CODE", CODEBOOK_DIFF_CODE, CODEBOOK_DIFF_CODE_SIZE},
    {"CODEBOOK1_TRIPLES", CODEBOOK1_TRIPLES, CODEBOOK1_TRIPLES_SIZE},
    {"CODEBOOK1_PAIRS", CODEBOOK1_PAIRS, CODEBOOK1_PAIRS_SIZE},
    {"CODEBOOK2_PAIRS", CODEBOOK2_PAIRS, CODEBOOK2_PAIRS_SIZE},
    {"CODEBOOK2_SINGLES", CODEBOOK2_SINGLES, CODEBOOK2_SINGLES_SIZE},
    {"CODEBOOK3", CODEBOOK3, CODEBOOK3_SIZE},
    {"CODEBOOK4", CODEBOOK4, CODEBOOK4_SIZE},
    {"CODEBOOK5", CODEBOOK5, CODEBOOK5_SIZE},
};

constexpr int SENTINEL_BITS = 16;
constexpr int32_t SENTINEL = 0xA55A;

// Every index, written back to back in a few orders (ascending, descending
// and a stride that mixes long and short code words), reads back in order;
// a sentinel after them shows the reader ended exactly where the writer did.
TEST(BitReader, ReadCodeRoundTripsEveryIndexOfEveryTable) {
  std::vector<uint8_t> buffer(4096);
  for (const Table& t : TABLES) {
    SCOPED_TRACE(t.name);
    std::vector<int> order;
    for (int i = 0; i < t.size; ++i) order.push_back(i);
    for (int i = t.size - 1; i >= 0; --i) order.push_back(i);
    for (int i = 0; i < t.size; ++i) order.push_back((i * 7 + 3) % t.size);

    // Start off a byte boundary so code words straddle bytes differently.
    BitWriter w = bitwriter_create(buffer.data(), static_cast<int32_t>(buffer.size()));
    write_bits(&w, 3, 0x5);
    for (int index : order) write_code(&w, t.entries, index);
    write_bits(&w, SENTINEL_BITS, SENTINEL);
    const int32_t bits = w.bit_count;
    bitwriter_flush(&w);

    BitReader r = bitreader_create(buffer.data(), w.byte_count);
    EXPECT_EQ(read_bits(&r, 3), 0x5u);
    for (size_t n = 0; n < order.size(); ++n) {
      ASSERT_EQ(read_code(&r, t.entries, t.size), order[n]) << "position " << n;
    }
    EXPECT_EQ(read_bits(&r, SENTINEL_BITS), static_cast<uint32_t>(SENTINEL));
    EXPECT_EQ(r.bits_consumed, bits);
    EXPECT_FALSE(r.exhausted);
  }
}

TEST(BitReader, ReadCodeOnAnIncompleteTableStopsAtTheLongestCodeLength) {
  // Only "11" is a code word; a run of zeros matches nothing.
  const CodeEntry table[] = {{2, 0x3}};
  const uint8_t bytes[8] = {};
  BitReader r = bitreader_create(bytes, 8);
  EXPECT_EQ(read_code(&r, table, 1), 0);
  EXPECT_EQ(r.bits_consumed, MAX_CODE_LENGTH);
}

TEST(BitReader, ReadCodePastTheLimitDecodesZeroBits) {
  // With no bytes at all, every table yields the entry whose code is all
  // zeros of some length (each complete code has exactly one).
  for (const Table& t : TABLES) {
    SCOPED_TRACE(t.name);
    int expected = -1;
    for (int i = 0; i < t.size; ++i) {
      if (t.entries[i].code == 0) expected = i;
    }
    BitReader r = bitreader_create(nullptr, 0);
    EXPECT_EQ(read_code(&r, t.entries, t.size), expected);
    EXPECT_TRUE(r.exhausted);
  }
}

}  // namespace
