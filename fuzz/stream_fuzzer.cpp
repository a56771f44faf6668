// Stream decoder on memory: the header checks, the record framing and every
// payload, into an in-memory sample sink. The header verdict and the number
// of blocks written are compared with an independent walk of the container.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/stream_format.h"
#include "decoder/stream_decoder.h"
#include "fuzz/fuzz_support.h"

namespace {

// Bounds the work per input: records decoded, over all channel pairs.
constexpr uint32_t MAX_RECORDS = 48;

struct CountingSink {
  uint32_t expected_count = 0;
  uint32_t blocks = 0;
};

uint32_t counting_write(void* context, const int16_t* samples, uint32_t count) {
  auto* sink = static_cast<CountingSink*>(context);
  FUZZ_CHECK(count == sink->expected_count);
  // Synthesis clips to -32767..32767.
  for (uint32_t i = 0; i < count; ++i) FUZZ_CHECK(samples[i] != INT16_MIN);
  sink->blocks += 1;
  return count;
}

// Blocks at the front of the stream whose records all lie wholly inside it.
uint32_t complete_blocks(const uint8_t* data, size_t size, int channels) {
  size_t position = STREAM_HEADER_BYTES;
  if (size < position) return 0;
  uint32_t blocks = 0;
  for (;;) {
    for (int p = 0; p < channels; p += 2) {
      if (size - position < RECORD_LENGTH_BYTES) return blocks;
      const size_t length = load_le16(data + position);
      position += RECORD_LENGTH_BYTES;
      if (size - position < length) return blocks;
      position += length;
    }
    blocks += 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemorySource memory;
  memory.data = data;
  memory.size = size;
  const StreamSource source = memory_stream_source(&memory);

  StreamHeader header;
  const StreamHeaderStatus status = stream_read_header(source, &header);
  if (size < 4 || std::memcmp(data, "ZV1", 3) != 0) {
    FUZZ_CHECK(status == StreamHeaderStatus::NotAStream);
    return 0;
  }
  if (data[3] != 0) {
    FUZZ_CHECK(status == StreamHeaderStatus::WrongVersion);
    return 0;
  }
  const int channels = size > 4 ? data[4] : 0;
  FUZZ_CHECK(header.channels == channels);
  if (channels < 1 || channels > MAX_CHANNELS) {
    FUZZ_CHECK(status == StreamHeaderStatus::UnsupportedChannels);
    return 0;
  }
  FUZZ_CHECK(status == StreamHeaderStatus::Ok);
  FUZZ_CHECK(memory.position == std::min<size_t>(size, STREAM_HEADER_BYTES));

  CountingSink counter;
  counter.expected_count = static_cast<uint32_t>(channels) * BLOCK_LENGTH;
  SampleSink sink;
  sink.write = counting_write;
  sink.context = &counter;
  StreamDecodeOptions options;
  const uint32_t pairs = static_cast<uint32_t>(channels + 1) / 2;
  options.max_blocks = std::max<uint32_t>(1, MAX_RECORDS / pairs);
  const StreamDecodeResult result = stream_decode_blocks(source, channels, sink, options);

  FUZZ_CHECK(!result.write_failed);
  FUZZ_CHECK(result.blocks_written == counter.blocks);
  FUZZ_CHECK(result.blocks_written == std::min(complete_blocks(data, size, channels), options.max_blocks));
  // The loop ends only at the end of the source or at the block limit.
  FUZZ_CHECK(memory.ended || result.blocks_written == options.max_blocks);
  return 0;
}
