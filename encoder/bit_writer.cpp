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
  if (n > 32) {
    for (int k = n - 1; k >= 0; --k) write_bit(writer, (value >> k) & 1);
    return;
  }
  if (n <= 0) return;
  // All n bits at once: the pending bits of the current byte (the
  // accumulator, below 2^7) followed by the new ones, whole bytes stored
  // from the top, the rest left pending; the same bytes and fields as n
  // single-bit writes.
  const uint64_t bits = static_cast<uint32_t>(value) & (n == 32 ? 0xFFFFFFFFu : (1u << n) - 1u);
  int total = (writer->bit_count & 7) + n;
  uint64_t pending = (static_cast<uint64_t>(static_cast<uint32_t>(writer->accumulator)) << n) | bits;
  while (total >= 8) {
    total -= 8;
    writer->buffer[writer->byte_count] = static_cast<uint8_t>((pending >> total) & 0xFF);
    writer->byte_count += 1;
  }
  writer->accumulator = static_cast<int32_t>(pending & ((uint64_t{1} << total) - 1));
  writer->bit_count += n;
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
