#include "tests/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

void put_le16(Bytes* out, uint32_t value) {
  out->push_back(static_cast<uint8_t>(value));
  out->push_back(static_cast<uint8_t>(value >> 8));
}

void put_le32(Bytes* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void put_id(Bytes* out, const char* id) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(id[i]));
}

Bytes fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, size_t extra) {
  Bytes b;
  const uint32_t align = channels * (bits / 8u);
  put_le16(&b, tag);
  put_le16(&b, channels);
  put_le32(&b, rate);
  put_le32(&b, rate * align);
  put_le16(&b, align);
  put_le16(&b, bits);
  b.resize(b.size() + extra, 0);
  return b;
}

Bytes riff_image(const std::vector<Chunk>& chunks, int64_t riff_size) {
  Bytes body;
  put_id(&body, "WAVE");
  for (const Chunk& c : chunks) {
    put_id(&body, c.id.c_str());
    put_le32(&body, static_cast<uint32_t>(c.body.size()));
    body.insert(body.end(), c.body.begin(), c.body.end());
    if (c.pad && (c.body.size() & 1)) body.push_back(0);
  }
  Bytes out;
  put_id(&out, "RIFF");
  put_le32(&out, riff_size >= 0 ? static_cast<uint32_t>(riff_size) : static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes wave_image(uint16_t channels, uint32_t rate, uint16_t bits, const Bytes& data, bool is_float) {
  return riff_image({{"fmt ", fmt_body(is_float ? 3 : 1, channels, rate, bits)}, {"data", data}});
}

Bytes wave16_image(uint16_t channels, uint32_t rate, const std::vector<int16_t>& samples) {
  Bytes data;
  for (int16_t s : samples) put_le16(&data, static_cast<uint16_t>(s));
  return wave_image(channels, rate, 16, data);
}

uint32_t test_seed(uint32_t default_seed) {
  const char* text = std::getenv("ZOLVAN_TEST_SEED");
  const uint32_t seed = text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : default_seed;
  std::printf("seed %u (set ZOLVAN_TEST_SEED to change)\n", seed);
  return seed;
}

std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zolvan-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  return std::string(buf.data());
}

void write_file(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::perror(path.c_str());
    std::abort();
  }
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

Bytes read_file(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args) {
  ProgramResult result;
  int pipefd[2];
  if (pipe(pipefd) != 0) return result;
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], STDOUT_FILENO);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::portable: return "portable";
    case SimdLevel::avx2: return "avx2";
    case SimdLevel::avx512: return "avx512";
  }
  return "?";
}
