// The SV1 stream container: a 13-byte header ("ZV1", version 0, channel
// count, sample rate, total sample count; little-endian) followed by one
// record per channel pair per block: a 16-bit little-endian payload length
// and the payload bytes. No index, checksum or trailer.
#pragma once

#include <cstdint>

constexpr int STREAM_HEADER_BYTES = 13;
constexpr int STREAM_MAGIC_BYTES = 3;
constexpr char STREAM_MAGIC[STREAM_MAGIC_BYTES + 1] = "ZV1";
constexpr uint8_t STREAM_VERSION = 0;
constexpr int RECORD_LENGTH_BYTES = 2;

struct StreamHeader {
  uint8_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t sample_count = 0;  // all channels together, informational
};

// Header bytes 4..12 (channels, sample rate, sample count); the magic and
// version bytes 0..3 are written separately as one 4-byte unit.
void stream_header_fields_pack(const StreamHeader& header, uint8_t out[STREAM_HEADER_BYTES - 4]);
void stream_header_fields_unpack(const uint8_t in[STREAM_HEADER_BYTES - 4], StreamHeader* header);

void store_le16(uint8_t* out, uint32_t value);
void store_le32(uint8_t* out, uint32_t value);
uint32_t load_le16(const uint8_t* in);
uint32_t load_le32(const uint8_t* in);
