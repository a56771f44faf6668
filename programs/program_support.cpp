/*
 * Console and file helpers shared by both programs. Ordinary text goes to console->text, which is
 * stdout until run_files finds the output is standard output and moves it to stderr. Reasons
 * always go to stderr, prefixed with the program name. Console also tracks an open line of
 * progress dots, so other text starts on a fresh line. start_run parses the options and answers
 * --help and --version before run_files derives the paths. protect_process belongs before any file
 * is opened, since a file opened while 0, 1 or 2 is free would take that number.
 */
#include "programs/program_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "zolvan.h"

namespace {

void vprint(FILE* out, const char* format, va_list args) {
  std::vfprintf(out, format, args);
}

// Ends an open line of dots before other text goes to the same screen or
// stream: the dots' own stream when the reasons share it, or a terminal.
void close_dots_for(Console* console, FILE* out) {
  if (!console->dots_open) return;
  const bool same_stream = console->text == out;
  // The dots are ended when the reason shares their stream, or when they are on a terminal and
  // end_dots_on_terminal is set; otherwise the reason line would continue the row of dots on
  // screen.
  const bool terminal = console->end_dots_on_terminal && isatty(fileno(console->text));
  if (same_stream || terminal) {
    std::fputc('\n', console->text);
    std::fflush(console->text);
    console->dots_open = false;
  }
}

}  // namespace

void console_printf(Console* console, const char* format, ...) {
  // Quiet silences only this function: error_printf prints even when quiet.
  if (console->quiet) return;
  va_list args;
  va_start(args, format);
  vprint(console->text, format, args);
  va_end(args);
}

void error_printf(Console* console, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprint(console->text, format, args);
  va_end(args);
}

void reason_printf(Console* console, const char* format, ...) {
  // Buffered text is flushed first so it appears before the reason written to stderr.
  std::fflush(console->text);
  close_dots_for(console, stderr);
  std::fprintf(stderr, "%s: ", console->program);
  va_list args;
  va_start(args, format);
  vprint(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void show_progress(Console* console, uint32_t block) {
  // One dot every PROGRESS_INTERVAL blocks, block 0 included; none when quiet or when the progress
  // line was chosen instead.
  if (console->quiet || console->progress || block % PROGRESS_INTERVAL != 0) return;
  console_printf(console, ".");
  console->dots_open = true;
  std::fflush(console->text);
}

void end_progress(Console* console) {
  // Off a terminal the newline is not written and dots_open stays true.
  if (console->dots_open && console->end_dots_on_terminal && isatty(fileno(console->text))) {
    std::fputc('\n', console->text);
    console->dots_open = false;
  }
}

const char* program_name(const char* path) {
  // "/usr/bin/zolvan" gives "zolvan"; a path without a slash is returned whole.
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

bool same_file(const char* input_path, const char* output_path) {
  struct stat in_stat;
  struct stat out_stat;
  // For "-" the input is whatever standard input has open. Any stat failure, such as an output not
  // yet created, gives false.
  const int in_result = std::strcmp(input_path, "-") == 0 ? ::fstat(STDIN_FILENO, &in_stat) : ::stat(input_path, &in_stat);
  if (in_result != 0 || ::stat(output_path, &out_stat) != 0) return false;
  return in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino;
}

bool same_open_file(int fd_a, int fd_b) {
  struct stat a;
  struct stat b;
  // Only regular files match, so two descriptors on the same terminal or pipe are not reported as
  // one file.
  if (::fstat(fd_a, &a) != 0 || ::fstat(fd_b, &b) != 0 || !S_ISREG(a.st_mode)) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool is_standard_output(const char* path) {
  if (std::strcmp(path, "-") == 0) return true;
  struct stat out_stat;
  struct stat path_stat;
  // A named path equals standard output when fd 1 is already open on that very file, as with
  // "out.zlv" and "> out.zlv".
  if (::fstat(STDOUT_FILENO, &out_stat) != 0 || ::stat(path, &path_stat) != 0) return false;
  return out_stat.st_dev == path_stat.st_dev && out_stat.st_ino == path_stat.st_ino;
}

bool can_seek_back(FILE* file) {
  const int fd = fileno(file);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  // Only a regular file opened without O_APPEND counts, since in append mode every write goes to
  // the end whatever the position.
  return flags >= 0 && (flags & O_APPEND) == 0;
}

bool file_begins_with(const char* path, const char* prefix, size_t prefix_size) {
  // Only a regular file is read: opening a pipe or a device could block or
  // take its data.
  struct stat st;
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  char head[16] = {};
  const size_t got = std::fread(head, 1, prefix_size < sizeof head ? prefix_size : sizeof head, file);
  std::fclose(file);
  if (got != prefix_size) return false;
  for (size_t i = 0; i < prefix_size; ++i)
    if (prefix[i] != '?' && prefix[i] != head[i]) return false;
  return true;
}

void remove_partial_output(const char* path) {
  char resolved[PATH_MAX];
  // realpath follows symlinks, so the check and the removal apply to the final target, and only a
  // regular file is deleted; a path that does not resolve is left alone.
  if (!::realpath(path, resolved)) return;
  struct stat st;
  if (::lstat(resolved, &st) == 0 && S_ISREG(st.st_mode)) std::remove(resolved);
}

ClosedDescriptors protect_process() {
  ClosedDescriptors closed;
  for (int fd = 0; fd <= 2; ++fd) {
    // fcntl fails with EBADF only on a closed descriptor, so open ones are skipped.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number: this one.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // Closed descriptors are refilled from /dev/null. closed.input and closed.output tell the
    // caller which of 0 and 1 were missing; a closed 2 is refilled but not reported.
    if (opened >= 0 && opened != fd) ::close(opened);
    if (fd == 0) closed.input = true;
    if (fd == 1) closed.output = true;
  }
  // With these ignored, writing to a closed pipe or past the file size limit makes the write fail
  // with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  return closed;
}

namespace {

// Set by install_out_of_memory_handler; out_of_memory uses it, so it must be installed with a
// valid console before any allocation can fail.
Console* out_of_memory_console = nullptr;

void out_of_memory() {
  error_printf(out_of_memory_console, "Error : Out of memory.\n");
  reason_printf(out_of_memory_console, "not enough memory for the working buffers");
  // All output streams are flushed first, since _Exit runs no atexit handlers or destructors and
  // need not flush.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

void install_out_of_memory_handler(Console* console) {
  out_of_memory_console = console;
  // operator new calls this handler when an allocation fails, instead of throwing.
  std::set_new_handler(out_of_memory);
}

// Returns 1 on an option error, 0 after help or version text, and -1 when the caller should go on;
// when both are given, help wins over version.
int start_run(int argc, char* const* argv, std::span<const OptionEntry> entries, const char* help_text,
              Console* console, ProgramOptions* options) {
  std::string option_error;
  if (!parse_options(argc, argv, entries, options, &option_error)) {
    reason_printf(console, "%s; see '%s --help'", option_error.c_str(), console->program);
    return 1;
  }
  if (options->help || options->version) {
    if (options->help) {
      std::printf("Usage: %s [options] file [outfile]\n", console->program);
      std::fputs(help_text, stdout);
      print_option_help(stdout, entries);
    } else {
      std::printf("%s %s\n", console->program, zolvan_version());
      std::printf("stream version %d (ZV1)\n", ZOLVAN_STREAM_VERSION);
    }
    // The text is all this run produces: losing it is a failure.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      reason_printf(console, "writing the %s failed: %s", options->help ? "help" : "version", std::strerror(errno));
      return 1;
    }
    return 0;
  }
  // Quiet takes effect only now, so help and version always print.
  console->quiet = options->quiet;
  return -1;
}

RunFiles run_files(const ProgramOptions& options, const char* extension, Console* console) {
  RunFiles files;
  files.has_input = !options.files.empty();
  if (files.has_input) files.input_path = options.files[0];
  files.input_is_stdin = std::strcmp(files.input_path, "-") == 0;
  files.input_name = files.input_is_stdin ? "standard input" : files.input_path;
  if (options.files.size() > 1) files.output_path = options.files[1];
  else files.output_path = files.input_is_stdin ? "-" : std::string(files.input_path) + extension;
  files.output_is_stdout = files.has_input && is_standard_output(files.output_path.c_str());
  // Messages move to stderr so they do not mix with the data on stdout.
  if (files.output_is_stdout) console->text = stderr;
  return files;
}

std::string string_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  // A null buffer makes vsnprintf return the length needed; a va_list is used once, hence the
  // copy. The second call writes length + 1 bytes including the terminator. A negative result
  // gives an empty string.
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

uint64_t regular_file_size(FILE* file) {
  struct stat st;
  // 0 stands for unknown as well as empty: a pipe, a terminal or an fstat failure all give 0.
  return ::fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}
