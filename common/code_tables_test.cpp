/*
 * Checks the nine prefix code tables. Each entry must have a length in 1..MAX_CODE_LENGTH and a
 * code word that fits that length. No code word may start another, the Kraft sum must equal
 * exactly one, and the longest length must match a figure kept per table. Spot checks compare
 * chosen entries with written-out bit strings, through bits_of.
 */
#include "common/code_tables.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Table {
  const char* name;
  const CodeEntry* entries;
  int size;
  // Expected longest code length of the table, compared with the longest length actually found.
  int longest;
};

// The longest figures must be updated together with any change to the table entries.
const Table TABLES[] = {
    {"SCF_DIFF_CODE", SCF_DIFF_CODE, SCF_DIFF_CODE_SIZE, 16},
    {"CODEBOOK_DIFF_CODE", CODEBOOK_DIFF_CODE, CODEBOOK_DIFF_CODE_SIZE, 20},
    {"CODEBOOK1_TRIPLES", CODEBOOK1_TRIPLES, CODEBOOK1_TRIPLES_SIZE, 7},
    {"CODEBOOK1_PAIRS", CODEBOOK1_PAIRS, CODEBOOK1_PAIRS_SIZE, 5},
    {"CODEBOOK2_PAIRS", CODEBOOK2_PAIRS, CODEBOOK2_PAIRS_SIZE, 10},
    {"CODEBOOK2_SINGLES", CODEBOOK2_SINGLES, CODEBOOK2_SINGLES_SIZE, 6},
    {"CODEBOOK3", CODEBOOK3, CODEBOOK3_SIZE, 6},
    {"CODEBOOK4", CODEBOOK4, CODEBOOK4_SIZE, 7},
    {"CODEBOOK5", CODEBOOK5, CODEBOOK5_SIZE, 8},
};

// Writes exactly length characters, most significant bit first, so leading zeros stay: length 3
// with code 1 gives "001".
std::string bits_of(const CodeEntry& e) {
  std::string s;
  for (int k = e.length - 1; k >= 0; --k) s += ((e.code >> k) & 1) ? '1' : '0';
  return s;
}

TEST(CodeTables, EveryTableIsACompletePrefixCode) {
  for (const Table& t : TABLES) {
    SCOPED_TRACE(t.name);
    int longest = 0;
    // Kraft sum in units of 2^-20: exactly 1 for a complete code.
    uint64_t kraft = 0;
    for (int i = 0; i < t.size; ++i) {
      const CodeEntry& e = t.entries[i];
      ASSERT_GE(e.length, 1);
      ASSERT_LE(e.length, MAX_CODE_LENGTH);
      ASSERT_LT(e.code, 1u << e.length) << "entry " << i;
      longest = std::max(longest, static_cast<int>(e.length));
      // A word of length L adds 2^(20 - L). A one-bit word adds 2^19, half of the complete total.
      kraft += uint64_t{1} << (MAX_CODE_LENGTH - e.length);
      // Every other entry at least as long is compared. An equal-length duplicate is caught as
      // well, because its prefix is the whole word.
      for (int j = 0; j < t.size; ++j) {
        if (j == i || t.entries[j].length < e.length) continue;
        const std::string other = bits_of(t.entries[j]);
        EXPECT_NE(other.substr(0, e.length), bits_of(e)) << "entry " << i << " is a prefix of entry " << j;
      }
    }
    // A sum below 2^20 means some bit strings decode to nothing; a sum above means the lengths
    // cannot all be prefix-free.
    EXPECT_EQ(kraft, uint64_t{1} << MAX_CODE_LENGTH);
    EXPECT_EQ(longest, t.longest);
  }
}

TEST(CodeTables, SpotChecks) {
  struct Check {
    const CodeEntry* table;
    int index;
    const char* bits;
  };
  // Indices include each table's offset: SCF_DIFF_CODE index 30 is d = 30 - 31 = -1.
  const Check checks[] = {
      {SCF_DIFF_CODE, 0, "1000101000000110"},           // -31
      {SCF_DIFF_CODE, 31, "0"},                         // 0
      {SCF_DIFF_CODE, 30, "101"},                       // -1
      {SCF_DIFF_CODE, 62, "100010100000010"},           // 31
      {CODEBOOK_DIFF_CODE, 0, "11010101010101000000"},  // -10, the longest code word
      {CODEBOOK_DIFF_CODE, 9, "10"},                    // -1
      {CODEBOOK_DIFF_CODE, 10, "0"},
      {CODEBOOK_DIFF_CODE, 20, "11010101010101000001"},
      {CODEBOOK1_TRIPLES, 13, "0"},  // (0, 0, 0)
      {CODEBOOK1_TRIPLES, 22, "1010"},
      {CODEBOOK1_TRIPLES, 26, "1100101"},
      {CODEBOOK1_PAIRS, 4, "1"},  // (0, 0)
      {CODEBOOK1_PAIRS, 0, "01001"},
      {CODEBOOK2_PAIRS, 24, "10"},  // (0, 0)
      {CODEBOOK2_PAIRS, 48, "0111011000"},
      {CODEBOOK2_SINGLES, 0, "110101"},
      {CODEBOOK2_SINGLES, 3, "0"},
      {CODEBOOK3, 7, "01"},
      {CODEBOOK3, 14, "001000"},
      {CODEBOOK4, 15, "001"},
      {CODEBOOK4, 0, "0001001"},
      {CODEBOOK5, 31, "0001"},
      {CODEBOOK5, 62, "00100001"},
  };
  for (const Check& c : checks) EXPECT_EQ(bits_of(c.table[c.index]), c.bits) << c.bits;
}

}  // namespace
