// Prefix code tables of the payload: each entry is a code word length and
// the code word's value, first bit most significant, in index order.
#pragma once

#include <cstdint>

struct CodeEntry {
  uint8_t length;  // 1..20 bits
  uint32_t code;
};
