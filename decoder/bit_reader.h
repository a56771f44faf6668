// Bit reader: takes one payload apart most significant bit first. Bounded
// by its limit: past the last byte it may load it returns zero bits and sets
// the sticky exhausted flag, never touching memory beyond the limit.
#pragma once

#include <cstdint>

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
