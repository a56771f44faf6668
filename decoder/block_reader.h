// Block-by-block reading of a stream from a byte source, with seeking: each
// block's records are gathered whole before any of them is decoded; an
// index of the blocks met (byte offset, and the noise generator's state at
// the block's start) grows as blocks are read or walked, and a seek to a
// block starts from its index entry with one block of pre-roll, which
// fills the overlap store. Blocks decode exactly as a reading from the
// start decodes them.
#pragma once

#include <cstddef>
#include <cstdint>

// The bytes of a stream, from the first byte of its header on.
struct ByteSource {
  // Reads up to count bytes into dest: the number read (0 only at the end
  // of the source), or a negative value on a read error.
  int64_t (*read)(void* context, uint8_t* dest, size_t count) = nullptr;
  // Moves to byte offset `offset` of the stream; false when that fails.
  // Null for a source that reads forward only.
  bool (*seek)(void* context, uint64_t offset) = nullptr;
  void* context = nullptr;
};

enum class BlockStatus {
  Ok,
  End,          // the stream has no such block: its records are cut short or missing
  ReadError,    // the source failed; nothing changed, the call may be repeated
  NotSeekable,  // the source reads forward only
};

struct BlockReader;

// A reader for a stream of channels (1..MAX_CHANNELS) channels whose first
// record begins at byte offset first_record, where the source stands.
// nullptr when memory runs out. The source must outlive the reader.
BlockReader* block_reader_create(const ByteSource& source, int channels, uint64_t first_record);
void block_reader_destroy(BlockReader* reader);

// The number of the block block_reader_next decodes next (0 is the
// stream's first).
uint64_t block_reader_position(const BlockReader* reader);

// Decodes the next block into block (channels * 1024 interleaved samples)
// and moves past it; End when the stream has no further complete block
// (the reader stays there). The records are read, whole, before anything
// is decoded, so on ReadError the position and the decoding state are
// unchanged.
BlockStatus block_reader_next(BlockReader* reader, int16_t* block);

// The number of complete blocks of the stream, found by walking it to its
// end (once; NotSeekable for a forward-only source unless a reading has
// met the end). The next block to decode stays the same.
BlockStatus block_reader_count(BlockReader* reader, uint64_t* blocks);

// Makes block n the next block to decode, decoded exactly as a reading
// from the start decodes it: walks the stream up to block n when the index
// does not reach it yet, then decodes block n - 1 (the pre-roll) from its
// index entry. End when the stream has fewer than n + 1 complete blocks:
// the reader then stands at the end. On ReadError nothing changed.
BlockStatus block_reader_seek(BlockReader* reader, uint64_t n);

// The blocks whose byte offset and noise state the index holds: the
// complete blocks met so far. It costs 12 bytes per block.
uint64_t block_reader_indexed(const BlockReader* reader);
