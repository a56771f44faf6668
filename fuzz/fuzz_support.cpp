#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void fuzz_fail(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

size_t memory_read(void* context, uint8_t* dest, size_t count) {
  auto* source = static_cast<MemorySource*>(context);
  const size_t left = source->size - source->position;
  if (count > left) source->ended = true;
  const size_t n = std::min(count, left);
  if (n > 0) std::memcpy(dest, source->data + source->position, n);
  source->position += n;
  return n;
}

bool memory_ended(void* context) { return static_cast<MemorySource*>(context)->ended; }

namespace {

std::string scratch_path;

// Removes the scratch folder and the files the targets put in it (they use
// plain names, no subfolders) at a normal exit.
void remove_scratch_dir() {
  if (DIR* dir = ::opendir(scratch_path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') std::remove((scratch_path + "/" + entry->d_name).c_str());
    }
    ::closedir(dir);
  }
  ::rmdir(scratch_path.c_str());
}

}  // namespace

const std::string& fuzz_scratch_dir() {
  if (scratch_path.empty()) {
    struct stat st;
    const std::string base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    scratch_path = base + "/zolvan-fuzz-" + std::to_string(::getpid());
    FUZZ_CHECK(::mkdir(scratch_path.c_str(), 0700) == 0);
    std::atexit(remove_scratch_dir);
  }
  return scratch_path;
}

void fuzz_write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size);
  FUZZ_CHECK(std::fclose(f) == 0);
}

bool fuzz_read_file(const std::string& path, std::string* contents) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  contents->clear();
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) contents->append(buffer, n);
  std::fclose(f);
  return true;
}

void fuzz_silence_stdout() {
  std::fflush(stdout);
  FUZZ_CHECK(std::freopen("/dev/null", "w", stdout) != nullptr);
}
