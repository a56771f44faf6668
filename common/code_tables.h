// The nine prefix codes of the payload: two for side information and seven
// for quantized spectral values. Each table lists (length, code word) in
// index order, the code word's first bit most significant. Every table is a
// complete prefix code. These tables are the stream format: both programs
// hold exactly these entries.
#pragma once

#include <cstdint>

struct CodeEntry {
  uint8_t length;  // 1..20 bits
  uint32_t code;
};

// Index = value + offset for the single-value tables.
constexpr int SCF_DIFF_CODE_SIZE = 63;       // d = -31..31, index d + 31
constexpr int CODEBOOK_DIFF_CODE_SIZE = 21;  // d = -10..10, index d + 10
constexpr int CODEBOOK1_TRIPLES_SIZE = 27;   // 9(a+1) + 3(b+1) + (c+1)
constexpr int CODEBOOK1_PAIRS_SIZE = 9;      // 3(a+1) + (b+1)
constexpr int CODEBOOK2_PAIRS_SIZE = 49;     // 7(a+3) + (b+3)
constexpr int CODEBOOK2_SINGLES_SIZE = 7;    // v + 3
constexpr int CODEBOOK3_SIZE = 15;           // v + 7
constexpr int CODEBOOK4_SIZE = 31;           // v + 15
constexpr int CODEBOOK5_SIZE = 63;           // v + 31

constexpr int SCF_DIFF_OFFSET = 31;
constexpr int CODEBOOK_DIFF_OFFSET = 10;
constexpr int MAX_CODE_LENGTH = 20;

extern const CodeEntry SCF_DIFF_CODE[SCF_DIFF_CODE_SIZE];
extern const CodeEntry CODEBOOK_DIFF_CODE[CODEBOOK_DIFF_CODE_SIZE];
extern const CodeEntry CODEBOOK1_TRIPLES[CODEBOOK1_TRIPLES_SIZE];
extern const CodeEntry CODEBOOK1_PAIRS[CODEBOOK1_PAIRS_SIZE];
extern const CodeEntry CODEBOOK2_PAIRS[CODEBOOK2_PAIRS_SIZE];
extern const CodeEntry CODEBOOK2_SINGLES[CODEBOOK2_SINGLES_SIZE];
extern const CodeEntry CODEBOOK3[CODEBOOK3_SIZE];
extern const CodeEntry CODEBOOK4[CODEBOOK4_SIZE];
extern const CodeEntry CODEBOOK5[CODEBOOK5_SIZE];
