// The reading layer on arbitrary bytes and an arbitrary sequence of reads
// and seeks: a whole reading must equal zolvandec's loop with --gapless
// trimming (the delay dropped, the end at the header's count), and every
// read after any seek must give the whole reading's frames from there.
//
// Input: a flag byte (bit 0: a valid header of 1 + bits 1..3 channels is
// put in front of the stream; bit 4: the source reads forward only; bits
// 5..7: the most bytes per read of the source, 8 << those bits, or all),
// a count k, k operations of 3 bytes (a kind and a 16-bit value), then the
// stream.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/stream_format.h"
#include "decoder/stream_decoder.h"
#include "fuzz/fuzz_support.h"
#include "zolvan.h"

namespace {

// Bounds the work per input: the complete blocks kept of the stream, and
// the operations run.
constexpr uint32_t MAX_BLOCKS = 24;
constexpr size_t MAX_OPERATIONS = 32;
constexpr int64_t DELAY = ZOLVAN_BLOCK_FRAMES;

// The callbacks' source: the stream, given at most `piece` bytes a read.
struct Source {
  const std::vector<uint8_t>* bytes;
  int64_t position = 0;
  size_t piece = SIZE_MAX;
};

int64_t source_read(void* context, uint8_t* buffer, size_t size) {
  auto* s = static_cast<Source*>(context);
  if (s->position >= static_cast<int64_t>(s->bytes->size())) return 0;
  const size_t n = std::min({size, s->piece, s->bytes->size() - static_cast<size_t>(s->position)});
  std::memcpy(buffer, s->bytes->data() + s->position, n);
  s->position += static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

int source_seek(void* context, int64_t offset) {
  if (offset < 0) return -1;
  static_cast<Source*>(context)->position = offset;
  return 0;
}

int64_t source_tell(void* context) { return static_cast<Source*>(context)->position; }

uint32_t collect(void* context, const int16_t* samples, uint32_t count) {
  auto* out = static_cast<std::vector<int16_t>*>(context);
  out->insert(out->end(), samples, samples + count);
  return count;
}

// The stream through zolvandec's loop, trimmed as --gapless trims it.
std::vector<int16_t> gapless_decode(const std::vector<uint8_t>& stream, int channels, uint64_t declared) {
  MemorySource memory;
  memory.data = stream.data();
  memory.size = stream.size();
  const StreamSource source = memory_stream_source(&memory);
  StreamHeader header;
  std::vector<int16_t> samples;
  FUZZ_CHECK(stream_read_header(source, &header) == StreamHeaderStatus::Ok);
  SampleSink sink;
  sink.write = collect;
  sink.context = &samples;
  (void)stream_decode_blocks(source, channels, sink, StreamDecodeOptions{});
  const uint64_t frames = samples.size() / static_cast<size_t>(channels);
  const uint64_t kept = frames > DELAY ? std::min<uint64_t>(frames - DELAY, declared) : 0;
  return std::vector<int16_t>(samples.begin() + std::min<uint64_t>(frames, DELAY) * channels,
                              samples.begin() + (std::min<uint64_t>(frames, DELAY) + kept) * channels);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const size_t operation_count = std::min<size_t>(data[1], (size - 2) / 3);
  const uint8_t* operations = data + 2;
  const uint8_t* rest = operations + 3 * operation_count;
  const size_t rest_size = size - 2 - 3 * operation_count;

  std::vector<uint8_t> stream;
  if (flags & 1) {
    stream = {'Z', 'V', '1', ZOLVAN_STREAM_VERSION, static_cast<uint8_t>(1 + ((flags >> 1) & 7))};
    stream.resize(ZOLVAN_HEADER_BYTES, 0);
    store_le32(&stream[5], 44100);
    store_le32(&stream[9], ZOLVAN_UNKNOWN_LENGTH);
  }
  stream.insert(stream.end(), rest, rest + rest_size);

  // The header's verdict as zolvan_read_header gives it; a header of 0 Hz,
  // which it reads, has nothing to play.
  zolvan_stream_info info = {};
  int header_status =
      zolvan_read_header(stream.empty() ? &flags : stream.data(), std::min<size_t>(stream.size(), ZOLVAN_HEADER_BYTES), &info);
  if (header_status == ZOLVAN_OK && info.sample_rate == 0) header_status = ZOLVAN_ERROR_NO_SAMPLE_RATE;
  int error = 1;
  zolvan_file* whole = zolvan_file_open_memory(stream.data(), stream.size(), &error);
  FUZZ_CHECK(error == header_status);
  FUZZ_CHECK((whole != nullptr) == (header_status == ZOLVAN_OK));
  if (whole == nullptr) return 0;
  const int channels = info.channels;

  // Only the first complete blocks are kept, to bound the work.
  const uint32_t pairs = static_cast<uint32_t>(channels + 1) / 2;
  size_t position = ZOLVAN_HEADER_BYTES;
  uint32_t blocks = 0;
  bool complete = stream.size() >= ZOLVAN_HEADER_BYTES;
  while (complete && blocks < MAX_BLOCKS) {
    size_t at = position;
    for (uint32_t p = 0; p < pairs && complete; ++p) {
      complete = stream.size() - at >= 2 && stream.size() - at - 2 >= load_le16(&stream[at]);
      if (complete) at += 2 + load_le16(&stream[at]);
    }
    if (complete) {
      position = at;
      blocks += 1;
    }
  }
  if (blocks == MAX_BLOCKS) {
    zolvan_file_close(whole);
    stream.resize(position);
    whole = zolvan_file_open_memory(stream.data(), stream.size(), &error);
    FUZZ_CHECK(whole != nullptr);
  }

  // The whole reading.
  const uint64_t declared =
      info.sample_count == ZOLVAN_UNKNOWN_LENGTH ? UINT64_MAX : info.sample_count / static_cast<uint32_t>(channels);
  const std::vector<int16_t> expected = gapless_decode(stream, channels, declared);
  const int64_t frames = static_cast<int64_t>(expected.size()) / channels;
  std::vector<int16_t> linear(expected.size() + static_cast<size_t>(channels));
  FUZZ_CHECK(zolvan_file_read(whole, linear.data(), static_cast<size_t>(frames) + 1) == frames);
  linear.resize(expected.size());
  FUZZ_CHECK(linear == expected);
  FUZZ_CHECK(zolvan_file_tell(whole) == frames);
  FUZZ_CHECK(zolvan_file_length(whole) == (declared == UINT64_MAX ? frames : static_cast<int64_t>(declared)));
  zolvan_file_close(whole);

  // The operations, on a handle over the callbacks.
  const bool forward_only = (flags & 16) != 0;
  Source source{&stream, 0, (flags >> 5) == 7 ? SIZE_MAX : size_t{8} << (flags >> 5)};
  zolvan_io_callbacks callbacks = {source_read, source_seek, source_tell};
  if (forward_only) callbacks.seek = nullptr;
  zolvan_file* file = zolvan_file_open_callbacks(&source, &callbacks, &error);
  FUZZ_CHECK(file != nullptr && error == ZOLVAN_OK);
  FUZZ_CHECK(zolvan_file_seekable(file) == (forward_only ? 0 : 1));
  int64_t at = 0;
  std::vector<int16_t> pcm;
  std::vector<float> pcm_float;
  for (size_t i = 0; i < std::min(operation_count, MAX_OPERATIONS); ++i) {
    const uint8_t kind = operations[3 * i] % 3;
    const uint32_t value = operations[3 * i + 1] | (operations[3 * i + 2] << 8);
    if (kind == 0) {
      // A seek: any frame up to two blocks past the end, the high bit
      // choosing a frame next to a block edge.
      int64_t to = (value & 0x7FFF) % (frames + 2 * ZOLVAN_BLOCK_FRAMES + 1);
      if (value & 0x8000) to = std::max<int64_t>(0, to / ZOLVAN_BLOCK_FRAMES * ZOLVAN_BLOCK_FRAMES + (value % 3) - 1);
      const int status = zolvan_file_seek(file, to);
      if (forward_only) {
        FUZZ_CHECK(status == ZOLVAN_ERROR_NOT_SEEKABLE);
      } else {
        FUZZ_CHECK(status == ZOLVAN_OK);
        at = std::min(to, frames);
      }
    } else {
      // A read of 0 to 4095 frames, as int16 or as float.
      const size_t want = value % 4096;
      const int64_t left = frames - at;
      int64_t got;
      if (kind == 1) {
        pcm.assign(want * static_cast<size_t>(channels), 0);
        got = zolvan_file_read(file, pcm.data(), want);
      } else {
        pcm_float.assign(want * static_cast<size_t>(channels), 0.0f);
        got = zolvan_file_read_float(file, pcm_float.data(), want);
      }
      FUZZ_CHECK(got == std::min<int64_t>(static_cast<int64_t>(want), left));
      for (int64_t k = 0; k < got * channels; ++k) {
        const int16_t sample = expected[static_cast<size_t>(at * channels + k)];
        if (kind == 1) FUZZ_CHECK(pcm[static_cast<size_t>(k)] == sample);
        if (kind == 2) FUZZ_CHECK(pcm_float[static_cast<size_t>(k)] == sample / 32768.0f);
      }
      at += got;
    }
    FUZZ_CHECK(zolvan_file_tell(file) == at);
  }
  zolvan_file_close(file);
  return 0;
}
