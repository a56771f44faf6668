/*
 * Builds RIFF/WAVE byte images in memory, handles temporary folders and whole files, and runs
 * child programs with their output captured. The little-endian byte writers feed fmt_body and
 * riff_image, and wave_image and wave16_image stack a fmt and a data chunk on top of those. The
 * process runners flush stdio, fork, rewire the child's standard descriptors with dup2 and exec,
 * then collect output and an exit status, which stays -1 when the child did not exit normally.
 * run_command and run_shell capture into unlinked temporary files, while the terminal variants put
 * one stream on a raw pseudo-terminal.
 */
#include "tests/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Only the low 16 bits of value are written, low byte first, so 0x12345 appends 0x45 then 0x23.
void put_le16(Bytes* out, uint32_t value) {
  out->push_back(static_cast<uint8_t>(value));
  out->push_back(static_cast<uint8_t>(value >> 8));
}

void put_le32(Bytes* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// id must hold at least 4 bytes; no terminator is written, so "fmt " gives exactly four bytes.
void put_id(Bytes* out, const char* id) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(id[i]));
}

Bytes fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, size_t extra) {
  Bytes b;
  // Block align is the bytes per frame, and the byte rate below is rate times that: 2 channels of
  // 16 bits at 44100 Hz give align 4 and 176400 bytes per second.
  const uint32_t align = channels * (bits / 8u);
  put_le16(&b, tag);
  put_le16(&b, channels);
  put_le32(&b, rate);
  put_le32(&b, rate * align);
  put_le16(&b, align);
  put_le16(&b, bits);
  // The extra bytes are zeros that follow the 16 standard bytes.
  b.resize(b.size() + extra, 0);
  return b;
}

// The size field counts everything after itself: "WAVE", each chunk's 8-byte header, its body and
// any pad byte. One padded 3-byte chunk gives 4 + 8 + 3 + 1 = 16.
Bytes riff_image(const std::vector<Chunk>& chunks, int64_t riff_size) {
  Bytes body;
  put_id(&body, "WAVE");
  for (const Chunk& c : chunks) {
    put_id(&body, c.id.c_str());
    // The chunk's size field holds the unpadded body length, even though the pad byte is still
    // added to the stream.
    put_le32(&body, static_cast<uint32_t>(c.body.size()));
    body.insert(body.end(), c.body.begin(), c.body.end());
    if (c.pad && (c.body.size() & 1)) body.push_back(0);
  }
  Bytes out;
  put_id(&out, "RIFF");
  // A negative riff_size means the true length is used; a non-negative value is written as given,
  // so tests can build images with a wrong size field.
  put_le32(&out, riff_size >= 0 ? static_cast<uint32_t>(riff_size) : static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes wave_image(uint16_t channels, uint32_t rate, uint16_t bits, const Bytes& data, bool is_float) {
  // The format tag is 3 whenever is_float is set and 1 otherwise, whatever bits is.
  return riff_image({{"fmt ", fmt_body(is_float ? 3 : 1, channels, rate, bits)}, {"data", data}});
}

Bytes wave16_image(uint16_t channels, uint32_t rate, const std::vector<int16_t>& samples) {
  Bytes data;
  // Each signed sample is written as its two's-complement 16-bit pattern, so -1 becomes FF FF.
  for (int16_t s : samples) put_le16(&data, static_cast<uint16_t>(s));
  return wave_image(channels, rate, 16, data);
}

uint32_t test_seed(uint32_t default_seed) {
  const char* text = std::getenv("ZOLVAN_TEST_SEED");
  // strtoul reads base 10; text with no leading digits yields 0 rather than the default.
  const uint32_t seed = text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : default_seed;
  std::printf("seed %u (set ZOLVAN_TEST_SEED to change)\n", seed);
  return seed;
}

std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zolvan-test-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
  // pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  return std::string(buf.data());
}

void write_file(const std::string& path, const Bytes& bytes) {
  // "wb" creates or truncates the file, so an empty bytes still leaves an empty file behind.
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
  // A file that cannot be opened yields the same empty result as an empty file.
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

bool file_exists(const std::string& path) {
  struct stat st;
  // Any successful stat counts, so directories are reported as existing too.
  return ::stat(path.c_str(), &st) == 0;
}

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args) {
  ProgramResult result;
  int pipefd[2];
  if (pipe(pipefd) != 0) return result;
  // Flushing before fork keeps buffered stdio text from being written twice, once by each process.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Inside the child, standard output now points at the pipe's write end, so both original pipe
    // descriptors can be closed.
    dup2(pipefd[1], STDOUT_FILENO);
    close(pipefd[0]);
    close(pipefd[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; status 127 tells that apart from the program's own exit
    // codes.
    _exit(127);
  }
  // The parent must drop its copy of the write end, or read would never see end of file once the
  // child exits.
  close(pipefd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  // A failed fork (pid < 0), a wait error or death by signal leaves status at -1.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

const char* simd_level_name(SimdLevel level) {
  switch (level) {
    case SimdLevel::portable: return "portable";
    case SimdLevel::avx2: return "avx2";
    case SimdLevel::avx512: return "avx512";
  }
  // Reached only for a value outside the three listed enumerators.
  return "?";
}

namespace {

// A fresh file under the temporary folder, open for reading and writing and
// already unlinked: it disappears with its last descriptor.
int anonymous_file() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zolvan-capture-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const int fd = mkstemp(buf.data());
  if (fd < 0) {
    std::perror("mkstemp");
    std::abort();
  }
  // Unlinking right away leaves only the descriptor, which the child inherits across fork.
  unlink(buf.data());
  return fd;
}

std::string read_descriptor(int fd) {
  std::string text;
  // The child's writes moved the file offset shared through dup2 and fork, so reading must first
  // seek back to the start.
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

[[noreturn]] void exec_args(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(args[0].c_str(), argv.data());
  _exit(127);
}

int wait_status(pid_t pid) {
  int status = 0;
  // Returns -1 when the wait fails or the child ended without a normal exit.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& args, const std::string& stdin_path) {
  CommandResult result;
  // Files rather than pipes are used, so the parent can wait for the child before reading without
  // the child blocking on a full pipe.
  const int out_fd = anonymous_file();
  const int err_fd = anonymous_file();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in_fd = open(stdin_path.c_str(), O_RDONLY);
    // Exit code 126 marks an unopenable stdin_path, separate from 127 for a failed exec.
    if (in_fd < 0) _exit(126);
    dup2(in_fd, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    close(in_fd);
    close(out_fd);
    close(err_fd);
    exec_args(args);
  }
  // Waiting before reading is safe here only because the outputs go to files, which never fill up.
  result.status = wait_status(pid);
  const std::string out = read_descriptor(out_fd);
  result.out.assign(out.begin(), out.end());
  result.err = read_descriptor(err_fd);
  close(out_fd);
  close(err_fd);
  return result;
}

// Standard input is /dev/null, run_command's default.
CommandResult run_shell(const std::string& command) { return run_command({"/bin/sh", "-c", command}); }

namespace {

// Runs args with the descriptor `on_terminal` (standard output or error) on
// a pseudo-terminal in raw mode; the terminal's text goes to result.out for
// standard output, result.err for standard error. The other of the two is
// captured (standard error discarded when standard output is the terminal).
CommandResult run_with_terminal(const std::vector<std::string>& args, int on_terminal) {
  CommandResult result;
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return result;
  // The terminal's other side is opened before the child starts, so reading
  // cannot begin before it exists.
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) {
    close(master);
    return result;
  }
  termios mode;
  tcgetattr(slave, &mode);
  // Raw mode turns off output processing, so the bytes read back match what the child wrote, with
  // no newline turned into CR LF.
  cfmakeraw(&mode);
  tcsetattr(slave, TCSANOW, &mode);
  // A capture file is needed only when standard error is on the terminal; standard output then
  // goes to out_fd. Otherwise the other stream goes to /dev/null.
  const int out_fd = on_terminal == STDERR_FILENO ? anonymous_file() : -1;
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) _exit(126);
    dup2(null_fd, STDIN_FILENO);
    dup2(slave, on_terminal);
    // Routes whichever of standard output and standard error is not on the terminal.
    dup2(out_fd >= 0 ? out_fd : null_fd, on_terminal == STDOUT_FILENO ? STDERR_FILENO : STDOUT_FILENO);
    close(slave);
    close(null_fd);
    close(master);
    if (out_fd >= 0) close(out_fd);
    exec_args(args);
  }
  // The parent's copy of the terminal's other side must be closed, or the reads on master would
  // not end when the child closes its side.
  close(slave);
  // Reading ends with an error once the child has closed the terminal.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(master, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(master);
  result.status = wait_status(pid);
  if (on_terminal == STDOUT_FILENO) {
    result.out.assign(text.begin(), text.end());
  } else {
    result.err = text;
    const std::string out = read_descriptor(out_fd);
    result.out.assign(out.begin(), out.end());
    close(out_fd);
  }
  return result;
}

}  // namespace

CommandResult run_on_terminal(const std::vector<std::string>& args) { return run_with_terminal(args, STDOUT_FILENO); }

CommandResult run_with_error_on_terminal(const std::vector<std::string>& args) {
  return run_with_terminal(args, STDERR_FILENO);
}
