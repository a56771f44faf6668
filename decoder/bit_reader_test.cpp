#include "decoder/bit_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/code_tables.h"
#include "encoder/bit_writer.h"
#include "tests/test_support.h"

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

// ---- Multi-bit reads and lookup decoding against bit-by-bit reading ----

void expect_same_state(const BitReader& a, const BitReader& b) {
  EXPECT_EQ(a.bits_consumed, b.bits_consumed);
  EXPECT_EQ(a.bytes_loaded, b.bytes_loaded);
  EXPECT_EQ(a.current_byte, b.current_byte);
  EXPECT_EQ(a.exhausted, b.exhausted);
}

// The definition: n single-bit reads, the last 32 kept.
uint32_t read_bits_one_by_one(BitReader* r, int n) {
  uint32_t value = 0;
  for (int k = 0; k < n; ++k) value = (value << 1) | static_cast<uint32_t>(read_bit(r));
  return value;
}

// Runs of reads of 0..40 bits from random buffers (limits 0 to 12 bytes, so
// that many runs cross the limit, and negative limits) give the values and
// reader fields of single-bit reads, read for read.
TEST(BitReader, MultiBitReadsEqualSingleBitReads) {
  std::mt19937 rng(test_seed(11));
  std::vector<uint8_t> bytes(16);
  for (int trial = 0; trial < 3000; ++trial) {
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    const int32_t limit = static_cast<int32_t>(rng() % 15) - 2;
    BitReader fast = bitreader_create(bytes.data(), limit);
    BitReader slow = bitreader_create(bytes.data(), limit);
    for (int step = 0; step < 12; ++step) {
      const int n = static_cast<int>(rng() % 41);
      ASSERT_EQ(read_bits(&fast, n), read_bits_one_by_one(&slow, n)) << "trial " << trial << " step " << step;
      expect_same_state(fast, slow);
      if (rng() % 4 == 0) {
        ASSERT_EQ(read_bit(&fast), read_bit(&slow));
        expect_same_state(fast, slow);
      }
    }
  }
}

// Decodes `count` symbols from the same reader position with read_code and
// read_code_lookup and expects the same indices and reader fields.
void expect_lookup_matches(const CodeEntry* table, int size, const CodeLookup& lookup, const uint8_t* bytes,
                           int32_t limit, int skip, int count) {
  BitReader slow = bitreader_create(bytes, limit);
  BitReader fast = bitreader_create(bytes, limit);
  read_bits(&slow, skip);
  read_bits(&fast, skip);
  for (int n = 0; n < count; ++n) {
    const int expected = read_code(&slow, table, size);
    const int got = read_code_lookup(&fast, lookup);
    ASSERT_EQ(got, expected) << "symbol " << n << " skip " << skip << " limit " << limit;
    expect_same_state(fast, slow);
  }
}

// Every code word of every table, at every bit offset within a byte and
// followed by random bits, decodes as read_code decodes it.
TEST(BitReader, LookupEqualsBitByBitMatchingOnEveryCodeWord) {
  std::mt19937 rng(test_seed(12));
  std::vector<uint8_t> buffer(64);
  for (const Table& t : TABLES) {
    SCOPED_TRACE(t.name);
    const CodeLookup lookup = code_lookup_build(t.entries, t.size);
    for (int index = 0; index < t.size; ++index) {
      for (int offset = 0; offset < 8; ++offset) {
        BitWriter w = bitwriter_create(buffer.data(), static_cast<int32_t>(buffer.size()));
        write_bits(&w, offset, static_cast<int32_t>(rng()));
        write_code(&w, t.entries, index);
        for (int k = 0; k < 4; ++k) write_bits(&w, 16, static_cast<int32_t>(rng() & 0xFFFF));
        bitwriter_flush(&w);
        BitReader r = bitreader_create(buffer.data(), w.byte_count);
        read_bits(&r, offset);
        ASSERT_EQ(read_code_lookup(&r, lookup), index) << "offset " << offset;
        EXPECT_EQ(r.bits_consumed, offset + t.entries[index].length);
        expect_lookup_matches(t.entries, t.size, lookup, buffer.data(), w.byte_count, offset, 4);
      }
    }
  }
}

// Random bit strings, decoded symbol after symbol until well past the
// limit (where both read zeros), with random limits and start offsets.
TEST(BitReader, LookupEqualsBitByBitMatchingOnRandomBits) {
  std::mt19937 rng(test_seed(13));
  std::vector<uint8_t> bytes(64);
  for (const Table& t : TABLES) {
    SCOPED_TRACE(t.name);
    const CodeLookup lookup = code_lookup_build(t.entries, t.size);
    for (int trial = 0; trial < 400; ++trial) {
      // Mostly ones or mostly zeros in some trials, to reach the long code
      // words of every table.
      const int bias = trial % 3;
      for (uint8_t& b : bytes) {
        const uint8_t r = static_cast<uint8_t>(rng());
        b = bias == 0 ? r : bias == 1 ? static_cast<uint8_t>(r | rng()) : static_cast<uint8_t>(r & rng());
      }
      const int32_t limit = static_cast<int32_t>(rng() % 40) - 1;
      expect_lookup_matches(t.entries, t.size, lookup, bytes.data(), limit, static_cast<int>(rng() % 8), 60);
    }
  }
}

// Tables that are not complete prefix codes: read_code's first match by
// length and then index, and its answer 0 after 20 bits when nothing
// matches, hold for the lookup too.
TEST(BitReader, LookupEqualsBitByBitMatchingOnIrregularTables) {
  std::mt19937 rng(test_seed(14));
  std::vector<std::vector<CodeEntry>> tables = {
      {{2, 0x3}},                                             // incomplete
      {{3, 0x5}, {3, 0x5}, {1, 0x1}, {5, 0x1}},               // duplicate, and a prefix of it
      {{12, 0xABC}, {20, 0xFFFFF}, {17, 0x1}, {0, 0}},         // long words, an empty one
      {{4, 0x1F}, {25, 0x1}, {11, 0x7FF}, {11, 0x7FE}, {2, 0}},  // code above its length, overlong
  };
  for (int extra = 0; extra < 30; ++extra) {
    std::vector<CodeEntry> random_table;
    const int size = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < size; ++i) {
      const uint8_t length = static_cast<uint8_t>(1 + rng() % MAX_CODE_LENGTH);
      random_table.push_back({length, static_cast<uint32_t>(rng()) & ((1u << length) - 1)});
    }
    tables.push_back(random_table);
  }
  std::vector<uint8_t> bytes(64);
  for (size_t n = 0; n < tables.size(); ++n) {
    SCOPED_TRACE(n);
    const std::vector<CodeEntry>& t = tables[n];
    const int size = static_cast<int>(t.size());
    const CodeLookup lookup = code_lookup_build(t.data(), size);
    for (int trial = 0; trial < 100; ++trial) {
      const int bias = trial % 3;
      for (uint8_t& b : bytes) {
        const uint8_t r = static_cast<uint8_t>(rng());
        b = bias == 0 ? r : bias == 1 ? static_cast<uint8_t>(r | rng()) : static_cast<uint8_t>(r & rng());
      }
      const int32_t limit = static_cast<int32_t>(rng() % 40) - 1;
      expect_lookup_matches(t.data(), size, lookup, bytes.data(), limit, static_cast<int>(rng() % 8), 30);
    }
  }
}

}  // namespace

namespace {

// A cursor started anywhere, then random mixes of field reads (0..80 bits)
// and code words of every table, single and in runs, gives the values of the
// reader's own reads and leaves the reader in the same state, whatever the
// limit (also 0 and below, and reads far past it).
TEST(BitReader, CursorEqualsTheReadersOwnReads) {
  std::mt19937 rng(test_seed(15));
  std::vector<CodeLookup> lookups;
  for (const Table& t : TABLES) lookups.push_back(code_lookup_build(t.entries, t.size));
  std::vector<uint8_t> bytes(96);
  for (int trial = 0; trial < 4000; ++trial) {
    const int bias = trial % 3;  // random, mostly ones, mostly zeros
    for (uint8_t& b : bytes) {
      const uint8_t r = static_cast<uint8_t>(rng());
      b = bias == 0 ? r : bias == 1 ? static_cast<uint8_t>(r | rng()) : static_cast<uint8_t>(r & rng());
    }
    // Limits from -2 up to the buffer's size (a limit never exceeds the bytes there are).
    const int32_t limit = static_cast<int32_t>(rng() % (bytes.size() + 3)) - 2;
    BitReader expected = bitreader_create(bytes.data(), limit);
    read_bits(&expected, static_cast<int>(rng() % 70));
    BitReader reader = expected;
    BitCursor cursor = cursor_start(&reader);
    const int steps = static_cast<int>(rng() % 40);
    for (int step = 0; step < steps; ++step) {
      const int kind = static_cast<int>(rng() % 3);
      if (kind == 0) {
        const int n = static_cast<int>(rng() % 81);
        ASSERT_EQ(cursor_bits(&cursor, n), read_bits(&expected, n)) << "trial " << trial << " step " << step;
      } else if (kind == 1) {
        // A run of code words read in batches.
        const size_t t = rng() % lookups.size();
        const int count = static_cast<int>(rng() % 12);
        std::vector<int> got;
        cursor_codes(&cursor, lookups[t], count, [&got](int j) { got.push_back(j); });
        ASSERT_EQ(static_cast<int>(got.size()), count);
        for (int k = 0; k < count; ++k) {
          ASSERT_EQ(got[k], read_code_lookup(&expected, lookups[t]))
              << "trial " << trial << " step " << step << " table " << TABLES[t].name << " word " << k;
        }
      } else {
        const size_t t = rng() % lookups.size();
        ASSERT_EQ(cursor_code(&cursor, lookups[t]), read_code_lookup(&expected, lookups[t]))
            << "trial " << trial << " step " << step << " table " << TABLES[t].name;
      }
    }
    cursor_finish(cursor, &reader);
    expect_same_state(reader, expected);
  }
}

}  // namespace
