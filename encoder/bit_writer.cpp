// Most-significant-bit-first packing of one payload.
#include "encoder/bit_writer.h"

namespace {

// Stores the accumulator once it holds a whole byte.
inline void store_full_byte(BitWriter* writer) {
  if ((writer->bit_count & 7) == 0) {
    writer->buffer[writer->byte_count] = static_cast<uint8_t>(writer->accumulator & 0xFF);
    writer->byte_count += 1;
    writer->accumulator = 0;
  }
}

}  // namespace

BitWriter bitwriter_create(uint8_t* buffer, int32_t capacity) {
  BitWriter writer;
  writer.buffer = buffer;
  writer.capacity = capacity;
  return writer;
}

void write_bit(BitWriter* writer, int32_t bit) {
  writer->accumulator = writer->accumulator * 2 + (bit & 1);
  writer->bit_count += 1;
  store_full_byte(writer);
}

void write_bits(BitWriter* writer, int n, int32_t value) {
  for (int k = n - 1; k >= 0; --k) write_bit(writer, (value >> k) & 1);
}

void write_code(BitWriter* writer, const CodeEntry* table, int index) {
  write_bits(writer, table[index].length, static_cast<int32_t>(table[index].code));
}

void bitwriter_flush(BitWriter* writer) {
  const int pending = writer->bit_count & 7;
  if (pending == 0) return;
  writer->accumulator <<= 8 - pending;
  writer->bit_count += 8 - pending;
  writer->buffer[writer->byte_count] = static_cast<uint8_t>(writer->accumulator & 0xFF);
  writer->byte_count += 1;
  writer->accumulator = 0;
}
