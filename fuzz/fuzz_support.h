// Helpers shared by the fuzz targets: a byte source over the fuzzer's
// input, and a check that ends the run so the fuzzer records the input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/stream_decoder.h"

// Reports a broken property and aborts, which libFuzzer (and the replay
// driver) treat as a crash of this input.
[[noreturn]] void fuzz_fail(const char* condition, const char* file, int line);
#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) fuzz_fail(#condition, __FILE__, __LINE__); \
  } while (0)

// Reads a memory buffer front to back. ended turns true once a read asks
// for more than is left, like the end-of-file indicator of a file stream.
struct MemorySource {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t position = 0;
  bool ended = false;
};
size_t memory_read(void* context, uint8_t* dest, size_t count);
bool memory_ended(void* context);

// The stream decoder's byte source over memory.
StreamSource memory_stream_source(MemorySource* memory);
