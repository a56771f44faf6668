// Block reader: a window of read-ahead bytes over the source, the gathering
// of one block's records in it, the index of block starts, and decoding,
// walking and seeking on top of them. The walk follows the noise generator
// through every payload (it reads their syntax without synthesis), since a
// block's noise bands depend on every draw before them; the overlap store
// needs only the pre-roll block.
#include "decoder/block_reader.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/stream_format.h"
#include "decoder/block_walk.h"
#include "decoder/stream_decoder.h"

namespace {

// Bytes asked of the source at least per read, beyond the block at hand.
constexpr size_t READ_AHEAD_BYTES = 64 * 1024;

constexpr size_t RECORD_MAX_BYTES = RECORD_LENGTH_BYTES + PAYLOAD_CAPACITY;

struct DecoderDeleter {
  void operator()(StreamDecoder* decoder) const { stream_decoder_destroy(decoder); }
};
using DecoderPtr = std::unique_ptr<StreamDecoder, DecoderDeleter>;

}  // namespace

struct BlockReader {
  ByteSource source;
  int channels = 0;
  int pairs = 0;

  // Read-ahead: window[begin, end) are the stream's bytes from byte offset
  // `at` on; at_eof: the source ended right after them.
  std::vector<uint8_t> window;
  size_t begin = 0;
  size_t end = 0;
  uint64_t at = 0;
  bool at_eof = false;

  // Decoding: `decoder` stands before block `next`.
  DecoderPtr decoder;
  uint64_t next = 0;
  std::vector<int16_t> preroll;  // the pre-roll block's samples, not used

  // The walk's decoder, which only follows the noise generator.
  DecoderPtr walker;

  // The index: offset and noise state at the start of each complete block
  // met so far; the frontier is where the next block, not yet known to be
  // complete, begins. ended: that block is cut short or missing.
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> noise;
  uint64_t frontier_offset = 0;
  uint32_t frontier_noise = NOISE_SEED;
  bool ended = false;
};

namespace {

// Puts the window at byte offset `offset`: within the bytes read ahead by
// dropping those before it, else by seeking the source.
bool window_move(BlockReader* r, uint64_t offset) {
  const size_t held = r->end - r->begin;
  if (offset >= r->at && offset - r->at <= held) {
    r->begin += static_cast<size_t>(offset - r->at);
    r->at = offset;
    return true;
  }
  if (r->source.seek == nullptr || !r->source.seek(r->source.context, offset)) return false;
  r->begin = r->end = 0;
  r->at = offset;
  r->at_eof = false;
  return true;
}

// Makes the window hold at least n bytes (n at most a block's records).
BlockStatus window_need(BlockReader* r, size_t n) {
  if (r->end - r->begin >= n) return BlockStatus::Ok;
  if (r->begin + n > r->window.size()) {
    std::memmove(r->window.data(), r->window.data() + r->begin, r->end - r->begin);
    r->end -= r->begin;
    r->begin = 0;
  }
  while (r->end - r->begin < n) {
    if (r->at_eof) return BlockStatus::End;
    const int64_t got = r->source.read(r->source.context, r->window.data() + r->end, r->window.size() - r->end);
    if (got < 0) return BlockStatus::ReadError;
    if (got == 0) {
      r->at_eof = true;
      return BlockStatus::End;
    }
    r->end += std::min(static_cast<size_t>(got), r->window.size() - r->end);
  }
  return BlockStatus::Ok;
}

// Gathers the records of the block at byte offset `offset` into the window,
// from its first byte on; *size: their bytes. End when they are cut short.
BlockStatus gather_block(BlockReader* r, uint64_t offset, size_t* size) {
  if (!window_move(r, offset)) return BlockStatus::ReadError;
  size_t pos = 0;
  for (int p = 0; p < r->pairs; ++p) {
    BlockStatus status = window_need(r, pos + RECORD_LENGTH_BYTES);
    if (status != BlockStatus::Ok) return status;
    const size_t length = load_le16(r->window.data() + r->begin + pos);
    status = window_need(r, pos + RECORD_LENGTH_BYTES + length);
    if (status != BlockStatus::Ok) return status;
    pos += RECORD_LENGTH_BYTES + length;
  }
  *size = pos;
  return BlockStatus::Ok;
}

// Decodes the gathered block's records into block.
void decode_gathered(BlockReader* r, int16_t* block) {
  const uint8_t* records = r->window.data() + r->begin;
  for (int p = 0; p < r->pairs; ++p) {
    const size_t length = load_le16(records);
    stream_decoder_decode_record(r->decoder.get(), 2 * p, records + RECORD_LENGTH_BYTES, length, block);
    records += RECORD_LENGTH_BYTES + length;
  }
}

// Room for one more index entry in both arrays, so that appending cannot
// fail half-way (a failed allocation throws before anything changes).
void index_make_room(BlockReader* r) {
  if (r->offsets.size() < r->offsets.capacity() && r->noise.size() < r->noise.capacity()) return;
  const size_t capacity = std::max<size_t>(1024, 2 * r->offsets.size());
  r->offsets.reserve(capacity);
  r->noise.reserve(capacity);
}

// Walks the block at the frontier: gathers its records, follows the noise
// generator through them, and adds it to the index.
BlockStatus walk_one(BlockReader* r) {
  size_t size = 0;
  const BlockStatus status = gather_block(r, r->frontier_offset, &size);
  if (status == BlockStatus::End) r->ended = true;
  if (status != BlockStatus::Ok) return status;
  index_make_room(r);
  stream_decoder_set_noise_state(r->walker.get(), r->frontier_noise);
  block_walk_noise(r->walker.get(), r->channels, r->window.data() + r->begin);
  r->offsets.push_back(r->frontier_offset);
  r->noise.push_back(r->frontier_noise);
  r->frontier_offset += size;
  r->frontier_noise = stream_decoder_noise_state(r->walker.get());
  return BlockStatus::Ok;
}

// Extends the index until it holds block n or the stream's end.
BlockStatus walk_to(BlockReader* r, uint64_t n) {
  if (r->offsets.size() > n || r->ended) return BlockStatus::Ok;
  if (r->source.seek == nullptr) return BlockStatus::NotSeekable;
  while (r->offsets.size() <= n && !r->ended) {
    const BlockStatus status = walk_one(r);
    if (status == BlockStatus::ReadError) return status;
  }
  return BlockStatus::Ok;
}

}  // namespace

BlockReader* block_reader_create(const ByteSource& source, int channels, uint64_t first_record) {
  assert(channels >= 1 && channels <= MAX_CHANNELS);
  try {
    std::unique_ptr<BlockReader> r(new BlockReader);
    r->source = source;
    r->channels = channels;
    r->pairs = (channels + 1) / 2;
    r->window.resize(static_cast<size_t>(r->pairs) * RECORD_MAX_BYTES + READ_AHEAD_BYTES);
    r->at = first_record;
    r->frontier_offset = first_record;
    r->preroll.resize(static_cast<size_t>(channels) * BLOCK_LENGTH);
    r->decoder.reset(stream_decoder_create(channels));
    r->walker.reset(stream_decoder_create(channels));
    if (!r->decoder || !r->walker) return nullptr;
    return r.release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void block_reader_destroy(BlockReader* reader) { delete reader; }

uint64_t block_reader_position(const BlockReader* reader) { return reader->next; }

uint64_t block_reader_indexed(const BlockReader* reader) { return reader->offsets.size(); }

BlockStatus block_reader_next(BlockReader* r, int16_t* block) {
  const uint64_t indexed = r->offsets.size();
  if (r->ended && r->next >= indexed) return BlockStatus::End;
  // Blocks are read in order from the stream's start or from a seek, so
  // the next one is indexed or at the frontier.
  const bool at_frontier = r->next == indexed;
  const uint64_t offset = at_frontier ? r->frontier_offset : r->offsets[r->next];
  size_t size = 0;
  const BlockStatus status = gather_block(r, offset, &size);
  if (status == BlockStatus::End) {
    if (at_frontier) r->ended = true;
    return BlockStatus::End;
  }
  if (status != BlockStatus::Ok) return status;
  if (at_frontier) {
    index_make_room(r);
    r->offsets.push_back(offset);
    r->noise.push_back(stream_decoder_noise_state(r->decoder.get()));
  }
  decode_gathered(r, block);
  if (at_frontier) {
    r->frontier_offset = offset + size;
    r->frontier_noise = stream_decoder_noise_state(r->decoder.get());
  }
  r->begin += size;
  r->at += size;
  r->next += 1;
  return BlockStatus::Ok;
}

BlockStatus block_reader_count(BlockReader* r, uint64_t* blocks) {
  const BlockStatus status = walk_to(r, UINT64_MAX);
  if (status != BlockStatus::Ok) return status;
  *blocks = r->offsets.size();
  return BlockStatus::Ok;
}

BlockStatus block_reader_seek(BlockReader* r, uint64_t n) {
  if (r->source.seek == nullptr) return BlockStatus::NotSeekable;
  const BlockStatus walked = walk_to(r, n);
  if (walked != BlockStatus::Ok) return walked;
  if (n >= r->offsets.size()) {
    r->next = r->offsets.size();
    return BlockStatus::End;
  }
  if (n == 0) {
    stream_decoder_restart(r->decoder.get());
    r->next = 0;
    return BlockStatus::Ok;
  }
  // The pre-roll: block n - 1 from its index entry, whose frame fills the
  // overlap store. The records are in the window before anything changes.
  size_t size = 0;
  if (gather_block(r, r->offsets[n - 1], &size) != BlockStatus::Ok) return BlockStatus::ReadError;
  stream_decoder_set_noise_state(r->decoder.get(), r->noise[n - 1]);
  decode_gathered(r, r->preroll.data());
  r->begin += size;
  r->at += size;
  r->next = n;
  return BlockStatus::Ok;
}
