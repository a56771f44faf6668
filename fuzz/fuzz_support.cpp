/*
 * Shared fuzz helpers: a failed check prints its place and aborts, and a memory buffer becomes the
 * stream decoder's byte source, read front to back with memory_read while memory_ended reports a
 * read past the end.
 */
#include "fuzz/fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void fuzz_fail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  // Flushed before abort so the message is not lost.
  std::fflush(stderr);
  std::abort();
}

size_t memory_read(void* context, uint8_t* dest, size_t count) {
  auto* source = static_cast<MemorySource*>(context);
  const size_t left = source->size - source->position;
  // Set even when some bytes are still returned; a read ending exactly at the end leaves it false.
  if (count > left) source->ended = true;
  const size_t n = std::min(count, left);
  if (n > 0) std::memcpy(dest, source->data + source->position, n);
  source->position += n;
  return n;
}

bool memory_ended(void* context) { return static_cast<MemorySource*>(context)->ended; }

StreamSource memory_stream_source(MemorySource* memory) {
  StreamSource source;
  source.read = memory_read;
  source.ended = memory_ended;
  source.context = memory;
  return source;
}
