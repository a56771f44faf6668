// One payload through the bit reader and decode_channel_pair: the first
// byte picks the pair's first channel, the rest is the payload (at most one
// record's worth). Output samples must stay inside -32767..32767 and the
// reader inside its limit.
#include <cstdint>

#include "common/codec_constants.h"
#include "decoder/bit_reader.h"
#include "decoder/payload.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size - 1 > static_cast<size_t>(PAYLOAD_CAPACITY)) return 0;
  const int p = 2 * (data[0] % (MAX_CHANNELS / 2));
  const auto limit = static_cast<int32_t>(size - 1);
  decoder_init();
  // Two payloads in a row: the second overlaps with the first's output.
  for (int round = 0; round < 2; ++round) {
    BitReader reader = bitreader_create(data + 1, limit);
    int16_t out_a[BLOCK_LENGTH];
    int16_t out_b[BLOCK_LENGTH];
    decode_channel_pair(&reader, p, out_a, out_b);
    FUZZ_CHECK(reader.bytes_loaded <= limit);
    FUZZ_CHECK(reader.exhausted == (reader.bits_consumed > 8 * static_cast<int64_t>(limit)));
    for (int i = 0; i < BLOCK_LENGTH; ++i) FUZZ_CHECK(out_a[i] != INT16_MIN && out_b[i] != INT16_MIN);
  }
  return 0;
}
