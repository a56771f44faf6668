// Bounds-checked, most-significant-bit-first bit reader: bit-by-bit reads,
// multi-bit reads through a 64-bit window, and prefix code matching bit by
// bit or through a lookup table.
#include "decoder/bit_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

uint32_t read_bits_one_at_a_time(BitReader* reader, int n) {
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

namespace {

// A code word read_code can match: 1..MAX_CODE_LENGTH bits, no bit set above
// its length.
inline bool matchable(const CodeEntry& e) {
  return e.length >= 1 && e.length <= MAX_CODE_LENGTH && e.code < (1u << e.length);
}

// Lets every code word of `length` bits whose first `skip` bits are `head`
// claim the slots of a table on the `width` bits that follow those `skip`
// bits: the slots the rest of its code word begins, unless a code word
// claimed them before. Called for lengths in increasing order, and with the
// entries in index order, that is read_code's order of preference.
void claim(const CodeEntry* table, int size, int length, int skip, uint32_t head, int width,
           CodeLookup::Entry* slots, std::vector<bool>* claimed) {
  for (int i = 0; i < size; ++i) {
    const CodeEntry& e = table[i];
    if (e.length != length || !matchable(e) || (e.code >> (length - skip)) != head) continue;
    const int own = length - skip;  // bits of the code word inside this table
    const uint32_t rest = e.code & ((1u << own) - 1);
    const uint32_t lo = rest << (width - own);
    const uint32_t hi = lo + (1u << (width - own));
    for (uint32_t slot = lo; slot < hi; ++slot) {
      if ((*claimed)[slot]) continue;
      (*claimed)[slot] = true;
      slots[slot] = CodeLookup::Entry{static_cast<uint16_t>(i), static_cast<uint8_t>(length), 0};
    }
  }
}

}  // namespace

CodeLookup code_lookup_build(const CodeEntry* table, int size) {
  int longest = 1;
  for (int i = 0; i < size; ++i) {
    if (matchable(table[i])) longest = std::max(longest, static_cast<int>(table[i].length));
  }
  const int FIRST = std::min(longest, CODE_LOOKUP_FIRST_BITS);
  // No code word begins the sequence: read_code gives index 0 after
  // MAX_CODE_LENGTH bits.
  const CodeLookup::Entry no_match{0, static_cast<uint8_t>(MAX_CODE_LENGTH), 0};
  CodeLookup lookup;
  lookup.first_bits = FIRST;
  lookup.table = table;
  lookup.size = size;
  lookup.first.assign(size_t{1} << FIRST, no_match);
  std::vector<bool> claimed(size_t{1} << FIRST, false);
  for (int length = 1; length <= FIRST; ++length) {
    claim(table, size, length, 0, 0, FIRST, lookup.first.data(), &claimed);
  }
  // A prefix that no code word of up to FIRST bits completes links to a
  // second level as wide as the longest code word continuing it.
  std::vector<int> width(size_t{1} << FIRST, 0);
  for (int i = 0; i < size; ++i) {
    const CodeEntry& e = table[i];
    if (e.length <= FIRST || !matchable(e)) continue;
    const uint32_t p = e.code >> (e.length - FIRST);
    if (!claimed[p]) width[p] = std::max(width[p], e.length - FIRST);
  }
  for (uint32_t p = 0; p < (1u << FIRST); ++p) {
    if (claimed[p] || width[p] == 0) continue;
    const int w = width[p];
    const size_t offset = lookup.second.size();
    // Entries hold 16-bit values: far beyond the format's tables (at most 63
    // entries and 1024 second-level slots).
    if (size > 0xFFFF || offset > 0xFFFF) std::abort();
    lookup.second.resize(offset + (size_t{1} << w), no_match);
    std::vector<bool> second_claimed(size_t{1} << w, false);
    for (int length = FIRST + 1; length <= FIRST + w; ++length) {
      claim(table, size, length, FIRST, p, w, lookup.second.data() + offset, &second_claimed);
    }
    lookup.first[p] = CodeLookup::Entry{static_cast<uint16_t>(offset), 0, static_cast<uint8_t>(w)};
  }
  int longest_consumed = 0;
  for (const CodeLookup::Entry& e : lookup.first) {
    if (e.width == 0) longest_consumed = std::max(longest_consumed, static_cast<int>(e.length));
  }
  for (const CodeLookup::Entry& e : lookup.second) longest_consumed = std::max(longest_consumed, static_cast<int>(e.length));
  lookup.max_length = std::max(longest_consumed, 1);
  return lookup;
}
