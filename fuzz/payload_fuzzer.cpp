// One payload through the bit reader and decode_channel_pair: the first
// byte picks the pair's first channel, the rest is the payload (at most one
// record's worth). Output samples must stay inside -32767..32767 and the
// reader inside its limit. Then the same bytes drive a sequence of bit
// reader operations, each done by the fast paths (multi-bit window, code
// lookup tables) and by plain bit-by-bit reads, which must agree in value
// and in every field of the reader.
#include <cstdint>

#include "common/code_tables.h"
#include "common/stream_format.h"
#include "decoder/bit_reader.h"
#include "decoder/decoder_state.h"
#include "decoder/payload.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Table {
  const CodeEntry* entries;
  int size;
};
constexpr Table TABLES[] = {
    {SCF_DIFF_CODE, SCF_DIFF_CODE_SIZE},         {CODEBOOK_DIFF_CODE, CODEBOOK_DIFF_CODE_SIZE},
    {CODEBOOK1_TRIPLES, CODEBOOK1_TRIPLES_SIZE}, {CODEBOOK1_PAIRS, CODEBOOK1_PAIRS_SIZE},
    {CODEBOOK2_PAIRS, CODEBOOK2_PAIRS_SIZE},     {CODEBOOK2_SINGLES, CODEBOOK2_SINGLES_SIZE},
    {CODEBOOK3, CODEBOOK3_SIZE},                 {CODEBOOK4, CODEBOOK4_SIZE},
    {CODEBOOK5, CODEBOOK5_SIZE},
};
constexpr int TABLE_COUNT = sizeof TABLES / sizeof TABLES[0];
constexpr int MAX_OPERATIONS = 4096;  // bounds the work per input

const CodeLookup* lookups() {
  static const CodeLookup* built = [] {
    auto* all = new CodeLookup[TABLE_COUNT];
    for (int t = 0; t < TABLE_COUNT; ++t) all[t] = code_lookup_build(TABLES[t].entries, TABLES[t].size);
    return all;
  }();
  return built;
}

// The decoder state every input runs on, restarted for each.
DecoderState* decoder_state() {
  static DecoderState* state = decoder_state_create();
  return state;
}

void check_same_state(const BitReader& fast, const BitReader& plain) {
  FUZZ_CHECK(fast.bits_consumed == plain.bits_consumed);
  FUZZ_CHECK(fast.bytes_loaded == plain.bytes_loaded);
  FUZZ_CHECK(fast.current_byte == plain.current_byte);
  FUZZ_CHECK(fast.exhausted == plain.exhausted);
}

// Operation codes and sizes come from the input's bytes, read front to
// back; the readers work on the payload part. The sequence runs well past
// the limit, where only zeros remain.
void compare_reader_paths(const uint8_t* ops, size_t op_count, const uint8_t* payload, int32_t limit) {
  BitReader fast = bitreader_create(payload, limit);
  BitReader plain = bitreader_create(payload, limit);
  for (size_t i = 0; i < op_count && i < static_cast<size_t>(MAX_OPERATIONS); ++i) {
    const uint8_t op = ops[i];
    if (op % 3 == 0) {
      const int n = op / 3 % 36 - 1;  // -1..34: also the empty and the over-wide reads
      uint32_t expected = 0;
      for (int k = 0; k < n; ++k) expected = (expected << 1) | static_cast<uint32_t>(read_bit(&plain));
      FUZZ_CHECK(read_bits(&fast, n) == expected);
    } else if (op % 3 == 1) {
      const int t = op / 3 % TABLE_COUNT;
      FUZZ_CHECK(read_code_lookup(&fast, lookups()[t]) == read_code(&plain, TABLES[t].entries, TABLES[t].size));
    } else {
      FUZZ_CHECK(read_bit(&fast) == read_bit(&plain));
    }
    check_same_state(fast, plain);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lookups();
  decoder_state();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size - 1 > static_cast<size_t>(PAYLOAD_CAPACITY)) return 0;
  const int p = 2 * (data[0] % (MAX_CHANNELS / 2));
  const auto limit = static_cast<int32_t>(size - 1);
  DecoderState* state = decoder_state();
  FUZZ_CHECK(state != nullptr);
  decoder_state_reset(state);
  // Two payloads in a row: the second overlaps with the first's output.
  for (int round = 0; round < 2; ++round) {
    BitReader reader = bitreader_create(data + 1, limit);
    int16_t out_a[BLOCK_LENGTH];
    int16_t out_b[BLOCK_LENGTH];
    decode_channel_pair(state, &reader, p, out_a, out_b);
    FUZZ_CHECK(reader.bytes_loaded <= limit);
    FUZZ_CHECK(reader.exhausted == (reader.bits_consumed > 8 * static_cast<int64_t>(limit)));
    for (int i = 0; i < BLOCK_LENGTH; ++i) FUZZ_CHECK(out_a[i] != INT16_MIN && out_b[i] != INT16_MIN);
  }
  compare_reader_paths(data, size, data + 1, limit);
  return 0;
}
