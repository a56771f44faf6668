// The SV1 stream format, shared by both programs: the block geometry, the
// container (a 13-byte header: "ZV1", version 0, channel count, sample
// rate, total sample count, little-endian; then one record per channel pair
// per block: a 16-bit little-endian payload length and the payload bytes;
// no index, checksum or trailer), and the payload's fields with the
// constants that give their values meaning.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Block geometry.
constexpr int BLOCK_LENGTH = 1024;  // samples per channel per block
constexpr int FRAME_LENGTH = 2048;  // one MDCT frame (two blocks)
constexpr int BAND_COUNT = 25;      // critical bands per frame
constexpr int MAX_CHANNELS = 8;     // channels of a stream, and per-channel state slots

// ---------------------------------------------------------------------------
// Container.
constexpr int STREAM_HEADER_BYTES = 13;
constexpr int STREAM_MAGIC_BYTES = 3;
constexpr char STREAM_MAGIC[STREAM_MAGIC_BYTES + 1] = "ZV1";
constexpr uint8_t STREAM_VERSION = 0;
constexpr int RECORD_LENGTH_BYTES = 2;
constexpr int PAYLOAD_CAPACITY = 65535;  // largest payload a record length can give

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
constexpr int MAX_FILTER_ORDER = 16;
constexpr int FILTER_FIRST_BAND = 10;  // the filter runs from this band's first bin (59) on
constexpr int FILTER_PRESENT_BITS = 1;     // 1: a filter follows
constexpr int FILTER_ORDER_BITS = 4;       // order - 1, so orders 1..16
constexpr int FILTER_SIGN_BITS = 1;        // per coefficient, 1 = negative
constexpr int FILTER_MAGNITUDE_BITS = 3;   // |q| 0..7
constexpr int MS_FLAG_BITS = 1;            // one per band, band 0 first
constexpr int FIRST_SCALEFACTOR_BITS = 8;  // scalefactor[0] + SCALEFACTOR_OFFSET
constexpr int SCALEFACTOR_OFFSET = 100;
// The range of scalefactor[0] that its field holds.
constexpr int FIRST_SCALEFACTOR_MIN = -SCALEFACTOR_OFFSET;
constexpr int FIRST_SCALEFACTOR_MAX = (1 << FIRST_SCALEFACTOR_BITS) - 1 - SCALEFACTOR_OFFSET;
constexpr int FIRST_CODEBOOK_BITS = 4;     // codebook[0], 0..15
constexpr int NOISE_LEVEL_BITS = 8;        // per noise band, 0..255
constexpr int RAW_SIGN_BITS = 1;           // per bin of a raw band, 1 = negative

// Codebook numbers with a special meaning: a noise band, and the first
// number coded raw with that many magnitude bits per bin. Numbers 0 and
// below other than the noise band are silent; 1..5 use the code tables.
constexpr int NOISE_CODEBOOK = -1;
constexpr int FIRST_RAW_CODEBOOK = 6;

// ---------------------------------------------------------------------------
// What the payload's values mean.

// A scalefactor s scales its band by 2^(s * SCALEFACTOR_STEP); a noise
// level l gives noise of amplitude 2^(l * NOISE_LEVEL_STEP).
constexpr double SCALEFACTOR_STEP = 0.25;
constexpr double NOISE_LEVEL_STEP = 0.125;

// A quantized magnitude m stands for m^DEQUANT_EXPONENT: the
// single-precision 4/3, not the exact fraction.
constexpr float DEQUANT_EXPONENT = 4.0f / 3.0f;

// A quantized reflection coefficient q (-7..7) stands for sin(q / scale),
// scale REFLECTION_SCALE_POS for q >= 0 and REFLECTION_SCALE_NEG for q < 0,
// so that q = 7 and q = -7 land just inside +-1. Both are the
// single-precision quotients 15.0f / pi_f and 17.0f / pi_f (the second is
// one float step below the float nearest 17/pi); the exact bits matter.
constexpr float REFLECTION_SCALE_POS = 4.774648189544678f;
constexpr float REFLECTION_SCALE_NEG = 5.4112677574157715f;

// The noise of noise bands: a linear congruential generator with 32-bit
// wrap, started once per stream at NOISE_SEED; a draw is bits 16..30 of the
// new state, taken mod NOISE_RANGE, minus NOISE_CENTRE (values
// -16383..16384).
constexpr uint32_t NOISE_MULTIPLIER = 214013;
constexpr uint32_t NOISE_INCREMENT = 2531011;
constexpr uint32_t NOISE_SEED = 1;
constexpr int NOISE_DRAW_SHIFT = 16;
constexpr uint32_t NOISE_DRAW_MASK = 0x7FFF;
constexpr int32_t NOISE_RANGE = 32768;
constexpr int32_t NOISE_CENTRE = 16383;
