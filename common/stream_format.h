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

// ---------------------------------------------------------------------------
// Payload fields (widths in bits). A payload codes one channel pair: both
// channels' prediction filters, the mid/side flags, then both channel
// spectra, packed most significant bit first with no alignment.
constexpr int FILTER_PRESENT_BITS = 1;     // 1: a filter follows
constexpr int FILTER_ORDER_BITS = 4;       // order - 1, so orders 1..16
constexpr int FILTER_SIGN_BITS = 1;        // per coefficient, 1 = negative
constexpr int FILTER_MAGNITUDE_BITS = 3;   // |q| 0..7
constexpr int MS_FLAG_BITS = 1;            // one per band, band 0 first
constexpr int FIRST_SCALEFACTOR_BITS = 8;  // scalefactor[0] + SCALEFACTOR_OFFSET
constexpr int FIRST_CODEBOOK_BITS = 4;     // codebook[0], 0..15
constexpr int NOISE_LEVEL_BITS = 8;        // per noise band, 0..255
constexpr int RAW_SIGN_BITS = 1;           // per bin of a raw band, 1 = negative

// Codebook numbers with a special meaning: a noise band, and the first
// number coded raw with that many magnitude bits per bin. Numbers 0 and
// below other than the noise band are silent; 1..5 use the code tables.
constexpr int NOISE_CODEBOOK = -1;
constexpr int FIRST_RAW_CODEBOOK = 6;
