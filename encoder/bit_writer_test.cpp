#include "encoder/bit_writer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct WriterState {
  int32_t bit_count;
  int32_t byte_count;
  int32_t accumulator;
};

void expect_state(const BitWriter& w, WriterState s) {
  EXPECT_EQ(w.bit_count, s.bit_count);
  EXPECT_EQ(w.byte_count, s.byte_count);
  EXPECT_EQ(w.accumulator, s.accumulator);
}

TEST(BitWriter, FieldsPackMostSignificantBitFirst) {
  uint8_t buf[8] = {};
  BitWriter w = bitwriter_create(buf, sizeof buf);
  write_bits(&w, 0, 0x7FFFFFFF);  // n = 0 appends nothing
  expect_state(w, {0, 0, 0});
  write_bits(&w, 8, 100);
  EXPECT_EQ(buf[0], 0x64);
  expect_state(w, {8, 1, 0});
}

TEST(BitWriter, FlushPadsWithZerosBelowPendingBits) {
  uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  BitWriter w = bitwriter_create(buf, sizeof buf);
  bitwriter_flush(&w);  // aligned: nothing stored
  expect_state(w, {0, 0, 0});
  write_bit(&w, 1);
  write_bit(&w, 0);
  write_bit(&w, 3);  // only the lowest bit counts
  bitwriter_flush(&w);
  EXPECT_EQ(buf[0], 0xA0);
  expect_state(w, {8, 1, 0});
  bitwriter_flush(&w);
  expect_state(w, {8, 1, 0});
  EXPECT_EQ(buf[1], 0xEE);
}

TEST(BitWriter, LongCodeWordAcrossBytes) {
  uint8_t buf[4] = {};
  BitWriter w = bitwriter_create(buf, sizeof buf);
  write_bits(&w, 5, 0x1F);
  const CodeEntry table[] = {{1, 0}, {20, 0xABCDE}};
  write_code(&w, table, 1);  // 20 bits from bit position 5
  expect_state(w, {25, 3, 0});  // 3 bytes stored, last pending bit is 0
  EXPECT_EQ(buf[0], 0xFD);  // 11111 101
  EXPECT_EQ(buf[1], 0x5E);  // 0101 1110
  EXPECT_EQ(buf[2], 0x6F);  // 0110 1111
  write_code(&w, table, 0);
  bitwriter_flush(&w);
  EXPECT_EQ(buf[3], 0x00);  // pending 0 (from 0xABCDE's last bit) then 0
  EXPECT_EQ(w.byte_count, 4);
}

TEST(BitWriter, NegativeValuesWriteTwosComplementBits) {
  uint8_t buf[2] = {};
  BitWriter w = bitwriter_create(buf, sizeof buf);
  write_bits(&w, 4, -3);  // 1101
  write_bits(&w, 4, -1);  // 1111
  EXPECT_EQ(buf[0], 0xDF);
}

// Round trip of a pseudo-random field sequence against a reference packing
// built bit by bit into a vector of booleans.
TEST(BitWriter, MatchesReferencePackingForManyFields) {
  std::vector<uint8_t> buf(4096, 0);
  BitWriter w = bitwriter_create(buf.data(), static_cast<int32_t>(buf.size()));
  std::vector<bool> bits;
  uint32_t state = 12345;
  for (int i = 0; i < 1000; ++i) {
    state = state * 1664525u + 1013904223u;
    const int n = static_cast<int>(state >> 27) % 21;  // 0..20
    const int32_t value = static_cast<int32_t>(state & 0xFFFFF);
    write_bits(&w, n, value);
    for (int k = n - 1; k >= 0; --k) bits.push_back(((value >> k) & 1) != 0);
  }
  bitwriter_flush(&w);
  ASSERT_EQ(w.byte_count, static_cast<int32_t>((bits.size() + 7) / 8));
  for (size_t i = 0; i < bits.size(); ++i) {
    ASSERT_EQ(((buf[i / 8] >> (7 - i % 8)) & 1) != 0, bits[i]) << "bit " << i;
  }
}

// Fields of 0..32 bits with random (also negative) values, mixed with
// single bits, leave the buffer and every writer field exactly as the same
// bits written one at a time do, after every call.
TEST(BitWriter, MultiBitWritesEqualSingleBitWrites) {
  std::vector<uint8_t> fast_buf(8192, 0), slow_buf(8192, 0);
  BitWriter fast = bitwriter_create(fast_buf.data(), static_cast<int32_t>(fast_buf.size()));
  BitWriter slow = bitwriter_create(slow_buf.data(), static_cast<int32_t>(slow_buf.size()));
  uint32_t state = 987654321u;
  for (int i = 0; i < 1500; ++i) {
    state = state * 1664525u + 1013904223u;
    const int n = static_cast<int>(state >> 26) % 33;  // 0..32
    state = state * 1664525u + 1013904223u;
    const int32_t value = static_cast<int32_t>(state);
    if (i % 5 == 0) {
      write_bit(&fast, value);
      write_bit(&slow, value);
    } else {
      write_bits(&fast, n, value);
      for (int k = n - 1; k >= 0; --k) write_bit(&slow, static_cast<int32_t>((static_cast<uint32_t>(value) >> k) & 1u));
    }
    ASSERT_EQ(fast.bit_count, slow.bit_count) << i;
    ASSERT_EQ(fast.byte_count, slow.byte_count) << i;
    ASSERT_EQ(fast.accumulator, slow.accumulator) << i;
  }
  bitwriter_flush(&fast);
  bitwriter_flush(&slow);
  EXPECT_EQ(fast_buf, slow_buf);
}

}  // namespace
