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

#include <cstdint>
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
// nothing. For n > 32 only the last 32 bits survive.
uint32_t read_bits(BitReader* reader, int n);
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
int read_code_lookup(BitReader* reader, const CodeLookup& lookup);
