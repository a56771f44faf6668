#include "programs/program_support.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

void show_progress(uint32_t block) {
  if (block % PROGRESS_INTERVAL == 0) {
    std::printf(".");
    std::fflush(stdout);
  }
}

const char* program_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool same_file(const char* input_path, const char* output_path) {
  struct stat in_stat;
  struct stat out_stat;
  if (::stat(input_path, &in_stat) != 0 || ::stat(output_path, &out_stat) != 0) return false;
  return in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino;
}

void remove_partial_output(const char* path) {
  struct stat st;
  if (::lstat(path, &st) == 0 && S_ISREG(st.st_mode)) std::remove(path);
}

namespace {

void out_of_memory() {
  std::fputs("Error : Out of memory.\n", stdout);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

void install_out_of_memory_handler() { std::set_new_handler(out_of_memory); }
