// Bounds-checked, most-significant-bit-first bit reader with bit-by-bit
// prefix code matching.
#include "decoder/bit_reader.h"

#include <cstdint>
#include <limits>

BitReader bitreader_create(const uint8_t* bytes, int32_t limit) {
  return BitReader{bytes, limit, 0, 0, 0, false};
}

int32_t read_bit(BitReader* reader) {
  // Load the next byte once every loaded bit has been handed out.
  if (static_cast<int64_t>(reader->bits_consumed) >= int64_t{8} * reader->bytes_loaded) {
    if (reader->bytes_loaded < reader->limit) {
      reader->current_byte = reader->bytes[reader->bytes_loaded];
      reader->bytes_loaded += 1;
    } else {
      reader->exhausted = true;
    }
  }
  const int32_t bit = (reader->current_byte >> 7) & 1;
  reader->current_byte = (reader->current_byte & 0x7F) * 2;
  // Saturates instead of overflowing on an absurdly long read past the end.
  if (reader->bits_consumed < std::numeric_limits<int32_t>::max()) reader->bits_consumed += 1;
  return bit;
}

uint32_t read_bits(BitReader* reader, int n) {
  uint32_t value = 0;
  for (int k = 0; k < n; ++k) value = (value << 1) | static_cast<uint32_t>(read_bit(reader));
  return value;
}

int read_code(BitReader* reader, const CodeEntry* table, int size) {
  uint32_t code = 0;
  for (int length = 1; length <= MAX_CODE_LENGTH; ++length) {
    code = (code << 1) | static_cast<uint32_t>(read_bit(reader));
    for (int i = 0; i < size; ++i) {
      if (table[i].length == length && table[i].code == code) return i;
    }
  }
  // Unreachable with complete prefix codes; a defined index keeps the
  // caller in range.
  return 0;
}
