// An arbitrary WAVE file encoded and decoded in memory by the stream
// encoder and decoder that libzolvan and the programs run on. An input the reader accepts
// with 1 to 8 channels must give a stream whose header describes it and
// whose records, one per channel pair for every block the reader delivered,
// end exactly at the end of the stream; the decoder must write one 1024-
// sample block per channel for every block coded.
#include <cstdint>
#include <vector>

#include "common/stream_format.h"
#include "common/wave_file.h"
#include "decoder/stream_decoder.h"
#include "encoder/stream_encoder.h"
#include "fuzz/fuzz_support.h"

namespace {

// Bounds the work per input: about 16 channel-pair blocks of 8-bit samples.
constexpr size_t MAX_INPUT_BYTES = 16384;

uint32_t reader_source_read(void* context, int16_t* dest, uint32_t count) {
  return wave_read_samples(static_cast<WaveReader*>(context), dest, count);
}

size_t append_bytes(void* context, const uint8_t* bytes, size_t count) {
  auto* stream = static_cast<std::vector<uint8_t>*>(context);
  stream->insert(stream->end(), bytes, bytes + count);
  return count;
}

struct CountingSink {
  uint32_t block_samples = 0;
  uint32_t blocks = 0;
};

uint32_t counting_write(void* context, const int16_t* samples, uint32_t count) {
  auto* sink = static_cast<CountingSink*>(context);
  FUZZ_CHECK(count == sink->block_samples);
  // Synthesis clips to -32767..32767.
  for (uint32_t i = 0; i < count; ++i) FUZZ_CHECK(samples[i] != INT16_MIN);
  sink->blocks += 1;
  return count;
}

// Records in the stream after its header when every one lies wholly inside
// it and the last ends exactly at its end; -1 otherwise.
int64_t whole_records(const std::vector<uint8_t>& stream) {
  size_t position = STREAM_HEADER_BYTES;
  int64_t records = 0;
  while (stream.size() - position >= RECORD_LENGTH_BYTES) {
    const size_t length = load_le16(stream.data() + position);
    position += RECORD_LENGTH_BYTES;
    if (stream.size() - position < length) return -1;
    position += length;
    records += 1;
  }
  return position == stream.size() ? records : -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MAX_INPUT_BYTES) return 0;

  // What the reader makes of the input: acceptance, channels, and the
  // samples it can deliver.
  MemorySource memory;
  memory.data = data;
  memory.size = size;
  WaveReader reader;
  if (wave_parse_header(&reader, memory_read, &memory) == 0) return 0;
  if (reader.channels < 1 || reader.channels > MAX_CHANNELS) return 0;
  const uint32_t channels = reader.channels;
  uint64_t samples = 0;
  {
    std::vector<int16_t> block(channels * static_cast<size_t>(BLOCK_LENGTH));
    uint32_t n;
    while ((n = wave_read_samples(&reader, block.data(), static_cast<uint32_t>(block.size()))) > 0) samples += n;
  }
  const uint64_t block_samples = uint64_t{channels} * BLOCK_LENGTH;
  const uint64_t blocks = (samples + block_samples - 1) / block_samples;

  // Encoding, from a second pass of the reader over the same bytes.
  MemorySource again;
  again.data = data;
  again.size = size;
  WaveReader input;
  FUZZ_CHECK(wave_parse_header(&input, memory_read, &again) == 1);
  SampleSource source;
  source.read = reader_source_read;
  source.context = &input;
  StreamHeader header;
  header.channels = static_cast<uint8_t>(channels);
  header.sample_rate = input.sample_rate;
  header.sample_count = input.total_samples;
  std::vector<uint8_t> stream;
  StreamSink sink;
  sink.write = append_bytes;
  sink.context = &stream;
  const StreamEncodeResult encoded = stream_encode(source, header, sink, StreamEncodeOptions{});
  FUZZ_CHECK(!encoded.write_failed);
  FUZZ_CHECK(encoded.blocks == blocks);
  FUZZ_CHECK(stream.size() == STREAM_HEADER_BYTES + uint64_t{encoded.record_bytes});
  FUZZ_CHECK(whole_records(stream) == static_cast<int64_t>(blocks * ((channels + 1) / 2)));

  // Decoding: the header as written, and one block out per block in.
  MemorySource coded;
  coded.data = stream.data();
  coded.size = stream.size();
  const StreamSource stream_source = memory_stream_source(&coded);
  StreamHeader read_back;
  FUZZ_CHECK(stream_read_header(stream_source, &read_back) == StreamHeaderStatus::Ok);
  FUZZ_CHECK(read_back.channels == channels);
  FUZZ_CHECK(read_back.sample_rate == input.sample_rate);
  FUZZ_CHECK(read_back.sample_count == input.total_samples);
  CountingSink counter;
  counter.block_samples = static_cast<uint32_t>(block_samples);
  SampleSink samples_out;
  samples_out.write = counting_write;
  samples_out.context = &counter;
  const StreamDecodeResult decoded =
      stream_decode_blocks(stream_source, static_cast<int>(channels), samples_out, StreamDecodeOptions{});
  FUZZ_CHECK(!decoded.write_failed);
  FUZZ_CHECK(decoded.blocks_written == blocks);
  FUZZ_CHECK(counter.blocks == blocks);
  return 0;
}
