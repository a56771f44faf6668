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
// first_bits bits (the longest code word's length, at most
// CODE_LOOKUP_FIRST_BITS, so that short codes get small tables that stay
// in cache), and for prefixes that no code word of that length or shorter
// completes, a second level on up to the remaining bits.
constexpr int CODE_LOOKUP_FIRST_BITS = 10;

struct CodeLookup {
  struct Entry {
    uint16_t value;  // entry index; for a link, the first slot of the second level
    uint8_t length;  // bits consumed (MAX_CODE_LENGTH for no match, as read_code)
    uint8_t width;   // 0: value is the answer; else a link to 2^width slots
  };
  int first_bits = CODE_LOOKUP_FIRST_BITS;
  // The most bits one lookup consumes (MAX_CODE_LENGTH where some sequence
  // matches no code word).
  int max_length = MAX_CODE_LENGTH;
  std::vector<Entry> first;   // 2^first_bits slots
  std::vector<Entry> second;  // the second-level tables, back to back
  const CodeEntry* table = nullptr;  // the table it was built from
  int size = 0;

  // The entry for the next MAX_CODE_LENGTH bits (the first one most
  // significant).
  Entry find(uint32_t bits) const {
    const int rest = MAX_CODE_LENGTH - first_bits;
    Entry e = first[bits >> rest];
    if (e.width != 0) e = second[e.value + ((bits & ((1u << rest) - 1)) >> (rest - e.width))];
    return e;
  }

  // The same for the bits at the top of a 64-bit window (at least
  // MAX_CODE_LENGTH of them valid, zeros below them).
  Entry find_in_window(uint64_t window) const {
    Entry e = first[window >> (64 - first_bits)];
    if (e.width != 0) e = second[e.value + ((window << first_bits) >> (64 - e.width))];
    return e;
  }
};

// Builds the lookup of a table of code words of 1..MAX_CODE_LENGTH bits (any
// other entry can never match, as in read_code). Any table works, complete
// or not; where code words collide, the shorter one, then the lower index,
// wins, as in read_code. (Tables of up to 65535 entries whose second levels
// start below slot 65536: the format's tables need a fraction of that.)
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
  const int32_t t = reader->bits_consumed;
  if (t > bit_reader_detail::FAST_POSITION_LIMIT) return read_code(reader, lookup.table, lookup.size);
  const uint32_t bits = static_cast<uint32_t>(bit_reader_detail::peek64(reader, t) >> (64 - MAX_CODE_LENGTH));
  const CodeLookup::Entry e = lookup.find(bits);
  bit_reader_detail::advance_to(reader, t + e.length);
  return static_cast<int>(e.value);
}

// ---- Cursor for long runs of reads ----

// The reader's bits held in a 64-bit register window, for the long runs of
// reads of a channel spectrum: the same values as read_bits and
// read_code_lookup, without updating the reader's fields after every read.
// cursor_finish moves the reader to where the cursor stands, leaving it
// exactly as the reads through the reader itself would have.
struct BitCursor {
  const uint8_t* bytes;
  int32_t limit;       // bytes that may be loaded (0 for a limit of 0 or below)
  int64_t next_byte;   // first byte not yet taken into the window
  uint64_t window;     // unread bits, the next one most significant
  int count;           // bits of window that are valid; every bit below is 0 or the bit it will be
};

// Bits a cursor may read, and the last reader position a cursor may start
// from, so that its end position always fits the reader's counter.
constexpr int64_t CURSOR_MAX_BITS = int64_t{1} << 24;
constexpr int32_t CURSOR_POSITION_LIMIT = std::numeric_limits<int32_t>::max() - CURSOR_MAX_BITS;

namespace bit_reader_detail {

// Loads the eight bytes from next_byte on (all below the limit) into the
// window below its valid bits and keeps the whole bytes that fitted: at
// least 56 valid bits afterwards. The window also holds the next byte's
// first bits, which the next load ORs in again unchanged. count stays below
// 64 on this path: it only reaches 64 in the byte-by-byte refill near the
// limit, after which this path is never taken again.
inline void cursor_load8(BitCursor* c) {
  uint64_t bytes;
  std::memcpy(&bytes, c->bytes + c->next_byte, sizeof bytes);
  if constexpr (std::endian::native == std::endian::little) bytes = __builtin_bswap64(bytes);
  c->window |= bytes >> c->count;
  c->next_byte += (63 - c->count) >> 3;
  c->count |= 56;
}

// Tops the window up to at least 56 valid bits; bytes at or beyond the
// limit are zeros and are never read.
inline void cursor_refill(BitCursor* c) {
  if (c->next_byte + 8 <= c->limit) {
    cursor_load8(c);
    return;
  }
  while (c->count <= 56) {
    const uint64_t byte = c->next_byte < c->limit ? c->bytes[c->next_byte] : 0u;
    c->window |= byte << (56 - c->count);
    c->next_byte += 1;
    c->count += 8;
  }
}

// Makes at least `needed` (at most 56) bits valid. Away from the limit the
// window is topped up on every call, without a branch on the bit count,
// whose outcome follows the code lengths and would be mispredicted often.
inline void cursor_top_up(BitCursor* c, int needed) {
  if (c->next_byte + 8 <= c->limit) {
    cursor_load8(c);
  } else if (c->count < needed) {
    cursor_refill(c);
  }
}

// Takes n (1..32, at most count) bits.
inline uint32_t cursor_take(BitCursor* c, int n) {
  const auto value = static_cast<uint32_t>(c->window >> (64 - n));
  c->window <<= n;
  c->count -= n;
  return value;
}

}  // namespace bit_reader_detail

// A cursor at the reader's position (which must be at most
// CURSOR_POSITION_LIMIT); it may read up to CURSOR_MAX_BITS bits.
inline BitCursor cursor_start(const BitReader* reader) {
  BitCursor c{reader->bytes, reader->limit > 0 ? reader->limit : 0, reader->bits_consumed >> 3, 0, 0};
  bit_reader_detail::cursor_refill(&c);
  const int skip = reader->bits_consumed & 7;
  if (skip > 0) bit_reader_detail::cursor_take(&c, skip);
  return c;
}

inline int64_t cursor_position(const BitCursor& c) { return 8 * c.next_byte - c.count; }

// Leaves the reader as if it had read everything the cursor read.
inline void cursor_finish(const BitCursor& c, BitReader* reader) {
  bit_reader_detail::advance_to(reader, static_cast<int32_t>(cursor_position(c)));
}

// read_bits on the cursor: n <= 0 gives 0; for n > 32 the last 32 bits.
inline uint32_t cursor_bits(BitCursor* c, int n) {
  if (n <= 0) return 0;
  while (n > 32) {  // leading bits that do not survive
    const int skip = n - 32 < 32 ? n - 32 : 32;
    if (c->count < skip) bit_reader_detail::cursor_refill(c);
    bit_reader_detail::cursor_take(c, skip);
    n -= skip;
  }
  bit_reader_detail::cursor_top_up(c, n);
  return bit_reader_detail::cursor_take(c, n);
}

namespace bit_reader_detail {

// One code word from bits already in the window (at least max_length valid).
inline int cursor_code_in_window(BitCursor* c, const CodeLookup& lookup) {
  const CodeLookup::Entry e = lookup.find_in_window(c->window);
  c->window <<= e.length;
  c->count -= e.length;
  return static_cast<int>(e.value);
}

}  // namespace bit_reader_detail

// read_code_lookup on the cursor.
inline int cursor_code(BitCursor* c, const CodeLookup& lookup) {
  bit_reader_detail::cursor_top_up(c, MAX_CODE_LENGTH);
  return bit_reader_detail::cursor_code_in_window(c, lookup);
}

// `count` code words in a row, each handed to symbol(index): the same as
// `count` cursor_code calls. The window is topped up once for as many code
// words as its 56 bits hold for sure, so that the load of new bytes is not
// in the chain from one code word to the next.
template <class Symbol>
inline void cursor_codes(BitCursor* c, const CodeLookup& lookup, int count, Symbol&& symbol) {
  constexpr int WINDOW_BITS = 56;  // valid after a top-up, at least
  const int per_top_up = WINDOW_BITS / lookup.max_length;
  while (count > 0) {
    const int n = count < per_top_up ? count : per_top_up;
    bit_reader_detail::cursor_top_up(c, n * lookup.max_length);
    for (int k = 0; k < n; ++k) symbol(bit_reader_detail::cursor_code_in_window(c, lookup));
    count -= n;
  }
}
