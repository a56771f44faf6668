// Helpers shared by the tests: WAVE images built in memory, temporary
// folders, whole files, and running a program with its standard output
// captured.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/cpu_features.h"

using Bytes = std::vector<uint8_t>;

void put_le16(Bytes* out, uint32_t value);
void put_le32(Bytes* out, uint32_t value);
void put_id(Bytes* out, const char* id);  // the 4 raw bytes of a chunk id

// The body of a fmt chunk: tag, channels, rate, byte rate, block align,
// bits, then extra zero bytes (a chunk of 16 + extra bytes).
Bytes fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, size_t extra = 0);

struct Chunk {
  std::string id;  // 4 characters
  Bytes body;
  bool pad = true;  // add the pad byte after an odd body
};
// "RIFF" <size> "WAVE" and the chunks; riff_size overrides the computed size
// when not negative.
Bytes riff_image(const std::vector<Chunk>& chunks, int64_t riff_size = -1);

// A canonical PCM WAVE image (format tag 1, or 3 when bits is 32 and
// is_float) whose data chunk holds the given raw bytes.
Bytes wave_image(uint16_t channels, uint32_t rate, uint16_t bits, const Bytes& data,
                 bool is_float = false);
// A 16-bit PCM WAVE image of interleaved samples.
Bytes wave16_image(uint16_t channels, uint32_t rate, const std::vector<int16_t>& samples);

// Seed of a test's random cases: ZOLVAN_TEST_SEED when set, else the
// test's default. Printed once so a failure can be replayed.
uint32_t test_seed(uint32_t default_seed);

// A fresh empty folder under the system's temporary folder.
std::string make_temp_dir();
void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);
bool file_exists(const std::string& path);

struct ProgramResult {
  int status = -1;     // exit status, or -1 when the program did not exit normally
  std::string output;  // everything written to standard output
};
// Runs program with the given arguments (args[0] is the program path as
// shown to it) and waits for it, capturing standard output.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args);

// Sets the kernel level for one scope and restores the previous level on
// leaving it, also when an assertion returns early.
class ScopedKernelLevel {
 public:
  explicit ScopedKernelLevel(SimdLevel level) : saved_(kernel_level()) { set_kernel_level(level); }
  ~ScopedKernelLevel() { set_kernel_level(saved_); }
  ScopedKernelLevel(const ScopedKernelLevel&) = delete;
  ScopedKernelLevel& operator=(const ScopedKernelLevel&) = delete;

 private:
  SimdLevel saved_;
};

// "portable", "avx2" or "avx512", for failure messages and test names.
const char* simd_level_name(SimdLevel level);

struct CommandResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  Bytes out;        // standard output
  std::string err;  // standard error
};
// Runs args[0] with the arguments args (args[0] is also the program path as
// shown to it), standard input read from stdin_path, and captures both
// outputs.
CommandResult run_command(const std::vector<std::string>& args, const std::string& stdin_path = "/dev/null");
// Runs a /bin/sh command line, as run_command does.
CommandResult run_shell(const std::string& command);
// Runs args[0] with standard output on a pseudo-terminal (in raw mode, so
// no newline is translated) and returns what the terminal received;
// standard error is discarded.
CommandResult run_on_terminal(const std::vector<std::string>& args);
// Runs args[0] with standard error on a pseudo-terminal (raw mode) and
// standard input on /dev/null: err is what the terminal received, out the
// captured standard output.
CommandResult run_with_error_on_terminal(const std::vector<std::string>& args);
