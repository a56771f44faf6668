// Walking one block: the record lengths give its extent, the payloads'
// syntax (read, not decoded) gives the noise generator's draws.
#include "decoder/block_walk.h"

#include "common/stream_format.h"

size_t block_records_bytes(int channels, const uint8_t* in, size_t size, size_t* need) {
  size_t pos = 0;
  for (int p = 0; p < channels; p += 2) {
    // Each record still to come takes at least its length field.
    const size_t rest = static_cast<size_t>((channels - p + 1) / 2) * RECORD_LENGTH_BYTES;
    if (size - pos < RECORD_LENGTH_BYTES) {
      if (need) *need = pos + rest;
      return 0;
    }
    const size_t length = load_le16(in + pos);
    if (size - pos - RECORD_LENGTH_BYTES < length) {
      if (need) *need = pos + rest + length;
      return 0;
    }
    pos += RECORD_LENGTH_BYTES + length;
  }
  return pos;
}

void block_walk_noise(StreamDecoder* walker, int channels, const uint8_t* records) {
  for (int p = 0; p < channels; p += 2) {
    const size_t length = load_le16(records);
    stream_decoder_skip_record(walker, records + RECORD_LENGTH_BYTES, length);
    records += RECORD_LENGTH_BYTES + length;
  }
}
