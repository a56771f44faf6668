// Bit reader: takes one payload apart most significant bit first. Bounded
// by its limit: past the last byte it may load it returns zero bits and sets
// the sticky exhausted flag, never touching memory beyond the limit.
//
// The reader's fields follow from the bits consumed alone: bytes_loaded is
// the number of bytes those bits touch (at most the limit), current_byte
// the unread rest of the last loaded byte shifted to the top (0 once it is
// used up), exhausted whether a bit beyond the limit was asked for. Reads of
// several bits take them in one step and leave the fields exactly as reading
// them one at a time would.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "common/code_tables.h"

struct BitReader {
  const uint8_t* bytes;   // borrowed
  int32_t limit;          // bytes that may be loaded
  int32_t bits_consumed;  // bits handed out so far
  int32_t bytes_loaded;   // bytes taken from the buffer so far
  int32_t current_byte;   // loaded byte, shifted left after each bit
  bool exhausted;         // a byte was needed beyond the limit
};

// All counters zero, exhausted clear. A limit of 0 or below reads zeros only.
BitReader bitreader_create(const uint8_t* bytes, int32_t limit);
// Next bit, 0 or 1; 0 once the loaded bits are used up and the limit reached.
int32_t read_bit(BitReader* reader);
// n bits, the first read the most significant; n <= 0 gives 0 and reads
// nothing. For n > 32 only the last 32 bits survive. (Defined below.)
inline uint32_t read_bits(BitReader* reader, int n);
// The same through n calls of read_bit.
uint32_t read_bits_one_at_a_time(BitReader* reader, int n);
// Index of the table entry whose code word the next bits form. Reads at most
// MAX_CODE_LENGTH bits; for a table that is not a complete prefix code and
// has no match within that many bits it returns 0.
int read_code(BitReader* reader, const CodeEntry* table, int size);

// A lookup structure for one code table that gives read_code's answer
// (entry index and bits consumed) for every bit sequence from a table
// lookup on the next MAX_CODE_LENGTH bits: a first level on the first
// CODE_LOOKUP_FIRST_BITS bits, and for prefixes that no code word of that
// length or shorter completes, a second level on up to the remaining bits.
constexpr int CODE_LOOKUP_FIRST_BITS = 10;

struct CodeLookup {
  struct Entry {
    uint32_t value;  // entry index; for a link, the first slot of the second level
    uint8_t length;  // bits consumed (MAX_CODE_LENGTH for no match, as read_code)
    uint8_t width;   // 0: value is the answer; else a link to 2^width slots
  };
  std::vector<Entry> first;   // 2^CODE_LOOKUP_FIRST_BITS slots
  std::vector<Entry> second;  // the second-level tables, back to back
  const CodeEntry* table = nullptr;  // the table it was built from
  int size = 0;
};

// Builds the lookup of a table of code words of 1..MAX_CODE_LENGTH bits (any
// other entry can never match, as in read_code). Any table works, complete
// or not; where code words collide, the shorter one, then the lower index,
// wins, as in read_code.
CodeLookup code_lookup_build(const CodeEntry* table, int size);

// read_code through a lookup: the same index and the same reader state
// (and the same code path as read_code once bits_consumed nears its
// saturation point).
inline int read_code_lookup(BitReader* reader, const CodeLookup& lookup);

// ---- Multi-bit paths, inline for the payload parser ----

namespace bit_reader_detail {

// Positions up to this far below the saturation point of bits_consumed take
// the multi-bit paths; beyond (only after billions of reads past the end)
// every bit goes through read_bit.
constexpr int32_t FAST_POSITION_LIMIT = std::numeric_limits<int32_t>::max() - 64;

// The 64 bits from bit position t on, the first most significant; bits of
// bytes at or beyond the limit are zeros (those bytes are never read).
inline uint64_t peek64(const BitReader* reader, int32_t t) {
  const int32_t index = t >> 3;
  uint64_t window = 0;
  if (index + 8 <= reader->limit) {
    std::memcpy(&window, reader->bytes + index, sizeof window);
    if constexpr (std::endian::native == std::endian::little) window = __builtin_bswap64(window);
  } else {
    for (int i = 0; i < 8; ++i) {
      const int32_t at = index + i;
      window = (window << 8) | (at < reader->limit ? reader->bytes[at] : 0u);
    }
  }
  return window << (t & 7);
}

// Moves the reader from its position to bit position t_new (not below it),
// leaving every field as read_bit would after reading the bits between.
inline void advance_to(BitReader* reader, int32_t t_new) {
  const int32_t available = reader->limit > 0 ? reader->limit : 0;
  if (t_new > int64_t{8} * available) {
    // Some bit lay beyond the limit: every byte is loaded and used up.
    reader->exhausted = true;
    reader->bytes_loaded = available;
    reader->current_byte = 0;
  } else if (t_new > 0) {
    const int32_t loaded = (t_new + 7) >> 3;
    const int32_t used = t_new - 8 * (loaded - 1);  // 1..8 bits of the last byte
    reader->bytes_loaded = loaded;
    reader->current_byte = (reader->bytes[loaded - 1] << used) & 0xFF;
  }
  reader->bits_consumed = t_new;
}

}  // namespace bit_reader_detail

inline uint32_t read_bits(BitReader* reader, int n) {
  if (n <= 0) return 0;
  const int32_t t = reader->bits_consumed;
  if (n <= 32 && t <= bit_reader_detail::FAST_POSITION_LIMIT) {
    const uint64_t window = bit_reader_detail::peek64(reader, t);
    bit_reader_detail::advance_to(reader, t + n);
    return static_cast<uint32_t>(window >> (64 - n));
  }
  return read_bits_one_at_a_time(reader, n);
}

inline int read_code_lookup(BitReader* reader, const CodeLookup& lookup) {
  constexpr int REST = MAX_CODE_LENGTH - CODE_LOOKUP_FIRST_BITS;
  const int32_t t = reader->bits_consumed;
  if (t > bit_reader_detail::FAST_POSITION_LIMIT) return read_code(reader, lookup.table, lookup.size);
  const uint32_t bits = static_cast<uint32_t>(bit_reader_detail::peek64(reader, t) >> (64 - MAX_CODE_LENGTH));
  CodeLookup::Entry e = lookup.first[bits >> REST];
  if (e.width != 0) {
    const uint32_t rest = bits & ((1u << REST) - 1);
    e = lookup.second[e.value + (rest >> (REST - e.width))];
  }
  bit_reader_detail::advance_to(reader, t + e.length);
  return static_cast<int>(e.value);
}
