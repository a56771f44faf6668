/*
 * Checks that the packed header fields sit at fixed little-endian offsets and unpack to the same
 * values, and that 32-bit values round-trip with their top bit set.
 */
#include "common/stream_format.h"

#include <gtest/gtest.h>

namespace {

TEST(StreamFormat, HeaderFieldsAreLittleEndianAtFixedOffsets) {
  StreamHeader header;
  header.channels = 2;
  header.sample_rate = 44100;      // 0x0000AC44
  header.sample_count = 0x12345678;
  uint8_t bytes[STREAM_HEADER_BYTES - 4];
  stream_header_fields_pack(header, bytes);
  // 44100 is 0xAC44, so its bytes follow the channel byte as 44 AC 00 00; failures report offsets
  // in the whole header, hence i + 4.
  const uint8_t expected[] = {0x02, 0x44, 0xAC, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12};
  for (int i = 0; i < STREAM_HEADER_BYTES - 4; ++i) EXPECT_EQ(bytes[i], expected[i]) << "offset " << i + 4;

  StreamHeader back;
  stream_header_fields_unpack(bytes, &back);
  EXPECT_EQ(back.channels, 2);
  EXPECT_EQ(back.sample_rate, 44100u);
  EXPECT_EQ(back.sample_count, 0x12345678u);
}

TEST(StreamFormat, IntegerHelpersKeepHighBits) {
  uint8_t b[4];
  store_le32(b, 0xFFFFFFFEu);
  EXPECT_EQ(load_le32(b), 0xFFFFFFFEu);
  store_le16(b, 0x1FFFF);  // only the low 16 bits are stored
  EXPECT_EQ(load_le16(b), 0xFFFFu);
}

}  // namespace
