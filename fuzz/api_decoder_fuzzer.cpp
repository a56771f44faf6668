// The C interface's decoder on arbitrary bytes handed over in arbitrary
// pieces: it must give the same blocks and the same verdict on a cut block
// as when the bytes come whole, the blocks of zolvandec's loop, and the
// complete blocks an independent walk of the records finds. The
// interface's structural check, whole and in the same pieces, must agree
// with itself and with that walk. The resuming calls must find the same
// blocks, and a decoder restarted at a block with the walker's noise state
// must give the blocks after it as the whole decoding does.
//
// Input: a flag byte (bit 0: a valid header of 1 + bits 1..3 channels is
// put in front of the stream; otherwise the stream brings its own; bits
// 4..7 pick the block a decoder is restarted before), a
// count k, k piece-size codes (used in turn; none: one piece), then the
// stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/stream_format.h"
#include "decoder/stream_decoder.h"
#include "fuzz/fuzz_support.h"
#include "zolvan.h"

namespace {

// Bounds the work per input: records decoded by each of the three
// decodings, over all channel pairs.
constexpr uint32_t MAX_RECORDS = 16;

// A piece-size code: 1..192 bytes, or 1..64 KiB in steps of 1 KiB.
size_t piece_size(uint8_t code) { return code < 192 ? code + 1u : (code - 191u) * 1024u; }

struct Decoding {
  std::vector<int16_t> samples;
  uint32_t blocks = 0;
  int cut_short = -1;
};

// The bytes after the header through the interface, in pieces of the sizes
// the codes give (all at once when there are none).
Decoding api_decode(const uint8_t* header, size_t header_size, const uint8_t* body, size_t size,
                    const uint8_t* codes, size_t code_count) {
  Decoding d;
  zolvan_stream_info info;
  int error = -1;
  zolvan_decoder* decoder = zolvan_decoder_create(header, header_size, &info, &error);
  FUZZ_CHECK(decoder != nullptr && error == ZOLVAN_OK);
  std::vector<int16_t> block(static_cast<size_t>(info.channels) * ZOLVAN_BLOCK_FRAMES);
  size_t position = 0, piece = 0;
  while (position < size) {
    size_t left = size - position;
    if (code_count > 0) left = std::min(left, piece_size(codes[piece++ % code_count]));
    while (left > 0) {
      size_t consumed = 0;
      int ready = -1;
      const int status =
          zolvan_decoder_decode(decoder, body + position, left, &consumed, block.data(), block.size(), &ready);
      FUZZ_CHECK(status == ZOLVAN_OK);
      FUZZ_CHECK(consumed >= 1 && consumed <= left);
      FUZZ_CHECK(ready == 0 || ready == 1);
      position += consumed;
      left -= consumed;
      if (ready == 1) {
        d.samples.insert(d.samples.end(), block.begin(), block.end());
        d.blocks += 1;
      }
    }
  }
  FUZZ_CHECK(zolvan_decoder_finish(decoder, &d.cut_short) == ZOLVAN_OK);
  size_t consumed = 1;
  int ready = 1;
  const uint8_t more = 0;
  FUZZ_CHECK(zolvan_decoder_decode(decoder, &more, 1, &consumed, block.data(), block.size(), &ready) ==
             ZOLVAN_ERROR_FINISHED);
  FUZZ_CHECK(consumed == 0 && ready == 0);
  zolvan_decoder_destroy(decoder);
  return d;
}

// The structural check of the stream, fed after its header in pieces of
// the sizes the codes give.
int check_in_pieces(const std::vector<uint8_t>& stream, const uint8_t* codes, size_t code_count,
                    zolvan_check_report* report) {
  zolvan_checker* checker = zolvan_checker_create(stream.data(), stream.size(), nullptr, nullptr);
  if (checker == nullptr) return zolvan_check_stream(stream.data(), stream.size(), report);
  size_t position = ZOLVAN_HEADER_BYTES, piece = 0;
  while (position < stream.size()) {
    size_t n = stream.size() - position;
    if (code_count > 0) n = std::min(n, piece_size(codes[piece++ % code_count]));
    (void)zolvan_checker_feed(checker, stream.data() + position, n, report);
    position += n;
  }
  const int status = zolvan_checker_finish(checker, report);
  zolvan_checker_destroy(checker);
  return status;
}

bool same_report(const zolvan_check_report& a, const zolvan_check_report& b) {
  return a.bytes == b.bytes && a.blocks == b.blocks && a.block == b.block && a.channel == b.channel &&
         a.offset == b.offset && a.payload_bytes == b.payload_bytes && a.payload_bits == b.payload_bits;
}

uint32_t collect(void* context, const int16_t* samples, uint32_t count) {
  auto* out = static_cast<std::vector<int16_t>*>(context);
  out->insert(out->end(), samples, samples + count);
  return count;
}

// The same bytes through zolvandec's loop.
std::vector<int16_t> program_loop_decode(const uint8_t* stream, size_t size) {
  MemorySource memory;
  memory.data = stream;
  memory.size = size;
  const StreamSource source = memory_stream_source(&memory);
  StreamHeader header;
  std::vector<int16_t> samples;
  FUZZ_CHECK(stream_read_header(source, &header) == StreamHeaderStatus::Ok);
  SampleSink sink;
  sink.write = collect;
  sink.context = &samples;
  (void)stream_decode_blocks(source, header.channels, sink, StreamDecodeOptions{});
  return samples;
}


// The walker's blocks over the body, and a decoder restarted before block
// n (1 + pick modulo the blocks after the first) with the noise state the
// walker gives for block n - 1: after that pre-roll block, its output must
// be the whole decoding's from block n on.
void check_resume(const uint8_t* header, const uint8_t* body, size_t size, int channels, uint32_t blocks,
                  const std::vector<int16_t>& whole, uint8_t pick) {
  zolvan_walker* walker = zolvan_walker_create(channels, nullptr);
  FUZZ_CHECK(walker != nullptr);
  std::vector<size_t> offsets;
  std::vector<uint32_t> states;
  uint32_t noise = ZOLVAN_NOISE_START;
  size_t position = 0;
  for (;;) {
    size_t bytes = 0;
    const uint32_t before = noise;
    const int status = zolvan_walker_block(walker, body + position, size - position, &bytes, &noise);
    if (status != ZOLVAN_OK) {
      FUZZ_CHECK(status == ZOLVAN_ERROR_STREAM_CUT && bytes > size - position && noise == before);
      break;
    }
    FUZZ_CHECK(bytes >= 2 && bytes <= size - position);
    offsets.push_back(position);
    states.push_back(before);
    position += bytes;
  }
  zolvan_walker_destroy(walker);
  FUZZ_CHECK(offsets.size() == blocks);
  if (blocks < 2) return;

  const uint32_t n = 1 + pick % (blocks - 1);
  zolvan_stream_info info;
  zolvan_decoder* decoder = zolvan_decoder_create(header, ZOLVAN_HEADER_BYTES, &info, nullptr);
  FUZZ_CHECK(decoder != nullptr);
  // A half-given block before the restart is dropped by it.
  size_t consumed = 0;
  int ready = 0;
  const size_t block_samples = static_cast<size_t>(channels) * ZOLVAN_BLOCK_FRAMES;
  std::vector<int16_t> block(block_samples), resumed;
  FUZZ_CHECK(zolvan_decoder_decode(decoder, body, 1, &consumed, block.data(), block.size(), &ready) == ZOLVAN_OK);
  FUZZ_CHECK(zolvan_decoder_restart(decoder, states[n - 1]) == ZOLVAN_OK);
  for (size_t at = offsets[n - 1]; at < position;) {
    FUZZ_CHECK(zolvan_decoder_decode(decoder, body + at, position - at, &consumed, block.data(), block.size(),
                                     &ready) == ZOLVAN_OK);
    at += consumed;
    if (ready == 1) resumed.insert(resumed.end(), block.begin(), block.end());
  }
  zolvan_decoder_destroy(decoder);
  FUZZ_CHECK(resumed.size() == static_cast<size_t>(blocks - n + 1) * block_samples);
  FUZZ_CHECK(std::equal(resumed.begin() + static_cast<std::ptrdiff_t>(block_samples), resumed.end(),
                        whole.begin() + static_cast<std::ptrdiff_t>(n * block_samples)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const size_t code_count = std::min<size_t>(data[1], size - 2);
  const uint8_t* codes = data + 2;
  const uint8_t* rest = codes + code_count;
  const size_t rest_size = size - 2 - code_count;

  // The stream: the given bytes, or a valid header and the given bytes.
  std::vector<uint8_t> stream;
  if (flags & 1) {
    stream = {'Z', 'V', '1', ZOLVAN_STREAM_VERSION, static_cast<uint8_t>(1 + ((flags >> 1) & 7))};
    stream.resize(ZOLVAN_HEADER_BYTES, 0);
    store_le32(&stream[5], 44100);
  }
  stream.insert(stream.end(), rest, rest + rest_size);
  const size_t header_size = std::min<size_t>(stream.size(), ZOLVAN_HEADER_BYTES);

  // Both ways of reading the header agree.
  zolvan_stream_info read_info = {-1, 1, 1}, created_info = {-1, 1, 1};
  const uint8_t* header = stream.empty() ? &flags : stream.data();  // never null
  const int status = zolvan_read_header(header, header_size, &read_info);
  int error = -1;
  zolvan_decoder* probe = zolvan_decoder_create(header, header_size, &created_info, &error);
  FUZZ_CHECK(error == status);
  FUZZ_CHECK((probe != nullptr) == (status == ZOLVAN_OK));
  FUZZ_CHECK(read_info.channels == created_info.channels && read_info.sample_rate == created_info.sample_rate &&
             read_info.sample_count == created_info.sample_count);
  zolvan_decoder_destroy(probe);
  if (status != ZOLVAN_OK) {
    FUZZ_CHECK(status == ZOLVAN_ERROR_NOT_A_STREAM || status == ZOLVAN_ERROR_WRONG_VERSION ||
               status == ZOLVAN_ERROR_UNSUPPORTED_CHANNELS);
    return 0;
  }
  const int channels = read_info.channels;
  FUZZ_CHECK(channels >= 1 && channels <= ZOLVAN_MAX_CHANNELS && channels == stream[4]);

  // Walk the records: the complete blocks, up to the work bound, where the
  // stream is cut after the last of them.
  const uint32_t pairs = static_cast<uint32_t>(channels + 1) / 2;
  const uint32_t max_blocks = std::max<uint32_t>(1, MAX_RECORDS / pairs);
  size_t end = header_size, position = header_size;
  uint32_t blocks = 0;
  bool whole_record = true;
  while (blocks < max_blocks && whole_record) {
    for (uint32_t p = 0; p < pairs && whole_record; ++p) {
      whole_record = stream.size() - position >= 2 && stream.size() - position - 2 >= load_le16(&stream[position]);
      if (whole_record) position += 2 + load_le16(&stream[position]);
    }
    if (whole_record) {
      blocks += 1;
      end = position;
    }
  }
  // Beyond the bound only the complete blocks are kept.
  if (blocks == max_blocks) stream.resize(end);
  const bool cut = stream.size() > end;

  const uint8_t* body = stream.data() + header_size;
  const size_t body_size = stream.size() - header_size;
  const Decoding whole = api_decode(stream.data(), header_size, body, body_size, nullptr, 0);
  const Decoding pieces = api_decode(stream.data(), header_size, body, body_size, codes, code_count);
  FUZZ_CHECK(whole.blocks == blocks);
  FUZZ_CHECK(whole.cut_short == (cut ? 1 : 0));
  FUZZ_CHECK(pieces.blocks == whole.blocks && pieces.cut_short == whole.cut_short);
  FUZZ_CHECK(pieces.samples == whole.samples);
  FUZZ_CHECK(whole.samples.size() == static_cast<size_t>(blocks) * channels * ZOLVAN_BLOCK_FRAMES);
  // Synthesis clips to -32767..32767.
  for (int16_t s : whole.samples) FUZZ_CHECK(s != INT16_MIN);
  FUZZ_CHECK(program_loop_decode(stream.data(), stream.size()) == whole.samples);
  if (header_size == ZOLVAN_HEADER_BYTES) {
    check_resume(stream.data(), body, body_size, channels, blocks, whole.samples, static_cast<uint8_t>(flags >> 4));
  }

  // The check finds the first fault of the walked blocks, or none: then
  // the stream is cut exactly where the walk found it cut.
  zolvan_check_report checked, checked_in_pieces;
  const int verdict = zolvan_check_stream(stream.data(), stream.size(), &checked);
  FUZZ_CHECK(check_in_pieces(stream, codes, code_count, &checked_in_pieces) == verdict);
  FUZZ_CHECK(same_report(checked, checked_in_pieces));
  FUZZ_CHECK(checked.bytes == stream.size() && checked.offset <= stream.size());
  if (verdict == ZOLVAN_OK || verdict == ZOLVAN_ERROR_STREAM_CUT) {
    FUZZ_CHECK((verdict == ZOLVAN_ERROR_STREAM_CUT) == cut || header_size < ZOLVAN_HEADER_BYTES);
    FUZZ_CHECK(checked.blocks == (header_size < ZOLVAN_HEADER_BYTES ? 0 : blocks));
  } else {
    FUZZ_CHECK(verdict == ZOLVAN_ERROR_PAYLOAD_OVERRUN || verdict == ZOLVAN_ERROR_PAYLOAD_UNUSED_BYTES ||
               verdict == ZOLVAN_ERROR_PAYLOAD_PADDING);
    FUZZ_CHECK(checked.block == checked.blocks && checked.block <= blocks);
    FUZZ_CHECK(checked.channel % 2 == 0 && checked.channel < channels);
    FUZZ_CHECK(checked.offset + 2 + checked.payload_bytes <= stream.size());
  }
  return 0;
}
