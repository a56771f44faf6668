// Bit writer: packs payload fields most significant bit first into a
// borrowed byte buffer. Bits enter a one-byte accumulator and complete
// bytes are stored as they fill. The writer checks neither the capacity nor
// the field widths: callers keep payloads far below the buffer size.
#pragma once

#include <cstdint>

#include "common/code_tables.h"

struct BitWriter {
  uint8_t* buffer = nullptr;
  int32_t capacity = 0;
  int32_t bit_count = 0;
  int32_t byte_count = 0;
  int32_t accumulator = 0;  // bits of the incomplete byte, newest lowest
  // Scalefactor differences beyond -31..31 that encode_side_info wrote as
  // -31 or 31 (no code word exists for them): the payload stays parseable,
  // and the program reports each one.
  int32_t clamped_scalefactor_differences = 0;
};

BitWriter bitwriter_create(uint8_t* buffer, int32_t capacity);
// Appends the least significant bit of bit.
void write_bit(BitWriter* writer, int32_t bit);
// Appends the n low bits of value, bit n - 1 first. n = 0 appends nothing.
void write_bits(BitWriter* writer, int n, int32_t value);
// Appends the code word of table[index].
void write_code(BitWriter* writer, const CodeEntry* table, int index);
// Completes the last byte with zero bits; nothing when already aligned.
void bitwriter_flush(BitWriter* writer);
