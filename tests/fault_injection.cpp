// Fault injection for the programs' own reads and writes, linked into test
// builds of zolvan and zolvandec with -Wl,--wrap=fread,--wrap=fwrite:
// from the Nth call of fread (ZOLVAN_FAIL_READ_AT=N) the stream's
// descriptor is replaced by a folder's, so every later read fails as a
// failing disk does (reported as EIO); from the Nth call of fwrite
// (ZOLVAN_FAIL_WRITE_AT=N) it is replaced by /dev/full, a full disk
// (ENOSPC). Calls are counted over all streams; stdio keeps its buffers, so
// what is buffered still comes out or goes in first.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern "C" size_t __real_fread(void* dest, size_t size, size_t count, FILE* stream);
extern "C" size_t __real_fwrite(const void* src, size_t size, size_t count, FILE* stream);

namespace {

long fault_call(const char* variable) {
  const char* text = std::getenv(variable);
  return text ? std::atol(text) : 0;
}

// Puts the descriptor opened on path in place of the stream's.
void replace_descriptor(FILE* stream, const char* path, int flags) {
  const int fd = ::open(path, flags);
  if (fd < 0) std::abort();
  ::dup2(fd, fileno(stream));
  ::close(fd);
}

}  // namespace

extern "C" size_t __wrap_fread(void* dest, size_t size, size_t count, FILE* stream) {
  static const long fail_at = fault_call("ZOLVAN_FAIL_READ_AT");
  static long calls = 0;
  if (fail_at > 0 && ++calls == fail_at) replace_descriptor(stream, "/", O_RDONLY | O_DIRECTORY);
  const size_t got = __real_fread(dest, size, count, stream);
  if (fail_at > 0 && calls >= fail_at && std::ferror(stream)) errno = EIO;
  return got;
}

extern "C" size_t __wrap_fwrite(const void* src, size_t size, size_t count, FILE* stream) {
  static const long fail_at = fault_call("ZOLVAN_FAIL_WRITE_AT");
  static long calls = 0;
  if (fail_at > 0 && ++calls == fail_at) replace_descriptor(stream, "/dev/full", O_WRONLY);
  return __real_fwrite(src, size, count, stream);
}
