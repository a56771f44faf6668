// Byte-exact little-endian packing of the stream header fields.
#include "common/stream_format.h"

// Only the low 16 bits reach the output, since each uint8_t cast drops the bits above its byte.
void store_le16(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

void store_le32(uint8_t* out, uint32_t value) {
  // Byte i takes bits 8i..8i+7, so 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t load_le16(const uint8_t* in) { return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8); }

uint32_t load_le32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
         (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

// Offsets count from header byte 4: channels at 0, rate at 1..4, sample count at 5..8. That is
// nine bytes, STREAM_HEADER_BYTES - 4.
void stream_header_fields_pack(const StreamHeader& header, uint8_t out[STREAM_HEADER_BYTES - 4]) {
  out[0] = header.channels;
  store_le32(out + 1, header.sample_rate);
  store_le32(out + 5, header.sample_count);
}

// Undoes stream_header_fields_pack field for field, with no range checks on the values read.
void stream_header_fields_unpack(const uint8_t in[STREAM_HEADER_BYTES - 4], StreamHeader* header) {
  header->channels = in[0];
  header->sample_rate = load_le32(in + 1);
  header->sample_count = load_le32(in + 5);
}
