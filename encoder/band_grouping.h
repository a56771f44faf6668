// How a band's values become code words, written once for the entropy
// encoder (which writes the words) and the bit count (which adds their
// lengths): code_small_band walks the groups of codebooks 1..5 and hands
// each group's table and index to a sink; a raw band spends a sign bit and c
// magnitude bits on every bin. The encoder writes no noise bands.
#pragma once

#include <algorithm>
#include <cstdint>

#include "common/code_tables.h"
#include "common/stream_format.h"

// The code tables of codebooks 1..5, one per kind of group.
enum class GroupTable {
  codebook1_triples,  // index 9(a+1) + 3(b+1) + (d+1)
  codebook1_pairs,    // 3(a+1) + (b+1)
  codebook2_pairs,    // 7(a+3) + (b+3)
  codebook2_singles,  // v + 3
  codebook3,          // v + 7
  codebook4,          // v + 15
  codebook5,          // v + 31
};

// The code table of a kind of group.
template <GroupTable T>
constexpr const CodeEntry* group_code_table() {
  if constexpr (T == GroupTable::codebook1_triples) return CODEBOOK1_TRIPLES;
  if constexpr (T == GroupTable::codebook1_pairs) return CODEBOOK1_PAIRS;
  if constexpr (T == GroupTable::codebook2_pairs) return CODEBOOK2_PAIRS;
  if constexpr (T == GroupTable::codebook2_singles) return CODEBOOK2_SINGLES;
  if constexpr (T == GroupTable::codebook3) return CODEBOOK3;
  if constexpr (T == GroupTable::codebook4) return CODEBOOK4;
  return CODEBOOK5;
}

// Triples of a codebook-1 band of n bins: code_small_band takes a triple
// while more than four bins or exactly three remain, then pairs.
inline int codebook1_triples(int n) {
  return n % 3 == 0 ? n / 3 : (n % 3 == 2 ? (n - 2) / 3 : std::max(0, (n - 4) / 3));
}

// Bits of one bin of a raw band of codebook c (6 and above): the sign bit
// (1 = negative, also for a zero) and c magnitude bits.
constexpr int raw_value_bits(int c) { return RAW_SIGN_BITS + c; }

// The groups of a band of n bins with codebook number c (1..5; any other
// number is taken as 5) for the signed values value(0..n-1), each within
// the codebook's range: sink->template put<T>(index) once per code word, in
// stream order. Codebook 1 takes triples while more than four or exactly
// three bins remain, then pairs (a lone last bin of a band shorter than
// four pairs with a zero); codebook 2 pairs and a last single; 3..5 singles.
template <class Sink, class Value>
inline void code_small_band(Sink* sink, int c, int n, Value value) {
  int i = 0;
  int r = n;
  switch (c) {
    case 1:
      while (r > 0) {
        const int32_t a = value(i);
        const int32_t b = r >= 2 ? value(i + 1) : 0;
        if (r > 4 || r == 3) {
          sink->template put<GroupTable::codebook1_triples>(9 * (a + 1) + 3 * (b + 1) + (value(i + 2) + 1));
          i += 3;
          r -= 3;
        } else {
          sink->template put<GroupTable::codebook1_pairs>(3 * (a + 1) + (b + 1));
          i += 2;
          r -= 2;
        }
      }
      break;
    case 2:
      for (; r >= 2; i += 2, r -= 2) sink->template put<GroupTable::codebook2_pairs>(7 * (value(i) + 3) + (value(i + 1) + 3));
      if (r == 1) sink->template put<GroupTable::codebook2_singles>(value(i) + 3);
      break;
    case 3:
      for (; i < n; ++i) sink->template put<GroupTable::codebook3>(value(i) + 7);
      break;
    case 4:
      for (; i < n; ++i) sink->template put<GroupTable::codebook4>(value(i) + 15);
      break;
    default:
      for (; i < n; ++i) sink->template put<GroupTable::codebook5>(value(i) + 31);
      break;
  }
}
