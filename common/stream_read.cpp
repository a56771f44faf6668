// Reading a standard stream whose descriptor may be non-blocking: a read
// that would block is waited out, never taken as the end of the input.
#include "common/stream_read.h"

#include <poll.h>

#include <cerrno>

size_t stream_read(FILE* stream, void* dest, size_t count) {
  auto* bytes = static_cast<unsigned char*>(dest);
  size_t total = 0;
  while (total < count) {
    total += std::fread(bytes + total, 1, count - total, stream);
    if (total == count || !std::ferror(stream)) break;  // all read, or the end
    const int error = errno;
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) break;  // a real error: stays set
    std::clearerr(stream);
    if (error != EINTR) {
      // Wait until the descriptor has data, or is closed at its far end
      // (the next read then meets the end).
      pollfd waiting = {fileno(stream), POLLIN, 0};
      while (::poll(&waiting, 1, -1) < 0 && errno == EINTR) {
      }
    }
  }
  return total;
}
