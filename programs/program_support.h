// Small helpers that both console programs share: the console (its text
// on standard output, or on standard error when the data goes to standard
// output; reasons for failures on standard error), the progress dots, the
// program name for the usage text, checks of the output file before it is
// created, and the handling of an allocation failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "programs/options.h"

struct FileProgress;

// Both programs print "." before every 40th block they code or decode.
constexpr int PROGRESS_INTERVAL = 40;

// Where a program's console text goes and how much of it.
struct Console {
  FILE* text = stdout;       // banner, description, dots, statistics and the fixed error lines
  bool quiet = false;        // no banner, description, dots or statistics; errors still shown
  const char* program = "";  // the program's name, first word of each reason line
  bool dots_open = false;    // dots were printed on text since its last newline
  bool end_dots_on_terminal = false;  // end the dots' line when text is a terminal
  FileProgress* progress = nullptr;   // with --progress: the file's share of the progress line, no dots
};

// Which of descriptors 0-2 were closed when the program started.
struct ClosedDescriptors {
  bool input = false;   // standard input
  bool output = false;  // standard output
};

// Run first: opens each closed descriptor among 0-2 on /dev/null, so that
// no file the program opens takes its number (and console text never lands
// in it), and ignores SIGPIPE and SIGXFSZ, so that a closed pipe or a file
// size limit comes back as a failed write (EPIPE, EFBIG) on the stream it
// concerns instead of ending the program.
ClosedDescriptors protect_process();

// Reads the command line against a program's option table. Usage errors
// get their reason and give 1; --help (usage, help_text and the options)
// and --version print on standard output and give 0, or 1 with the reason
// when that output fails; otherwise the result is -1: the run goes on,
// with console->quiet set from the options.
int start_run(int argc, char* const* argv, std::span<const OptionEntry> entries, const char* help_text,
              Console* console, ProgramOptions* options);

// The input and output of a run: "-" stands for standard input and
// standard output; without an outfile the output is the input's name with
// extension appended, or standard output for standard input. When the
// output is standard output, the console text moves to standard error so
// that the data stays clean.
struct RunFiles {
  bool has_input = false;
  const char* input_path = "";  // "" when no input is named
  bool input_is_stdin = false;
  const char* input_name = "";  // for messages
  std::string output_path;
  bool output_is_stdout = false;
};
RunFiles run_files(const ProgramOptions& options, const char* extension, Console* console);

// Informational text (banner, description, progress, statistics): printed
// on console->text unless quiet.
void console_printf(Console* console, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A fixed error line: printed on console->text, also when quiet.
void error_printf(Console* console, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Why something failed: one line "<program>: <text>\n" on standard error.
// An open line of dots on the same terminal or stream is ended first.
void reason_printf(Console* console, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Shows that block number `block` (counted from 1) is begun: a dot, flushed
// at once, when it is a multiple of PROGRESS_INTERVAL (none while a
// progress line is shown instead).
void show_progress(Console* console, uint32_t block);

// Ends the line of dots with a newline when console->end_dots_on_terminal
// is set and the console text goes to a terminal.
void end_progress(Console* console);

// The part of the program path after its last '/' (only '/' separates), or
// the whole path.
const char* program_name(const char* path);

// True when output_path names an existing file that is the same file as
// input_path (also through a link or another spelling); "-" stands for
// standard input.
bool same_file(const char* input_path, const char* output_path);

// True when the two descriptors are open on the same regular file.
bool same_open_file(int fd_a, int fd_b);

// True for "-" and for a path that names the file standard output is open
// on (/dev/stdout, or the file it was redirected to).
bool is_standard_output(const char* path);

// True when writes to file can seek back: a regular file not opened for
// appending.
bool can_seek_back(FILE* file);

// True when path names an existing regular file whose first bytes are
// prefix (of prefix_size bytes; '?' in prefix matches any byte).
bool file_begins_with(const char* path, const char* prefix, size_t prefix_size);

// Removes a partly written output file after a failed run; only a regular
// file is removed (never a device such as /dev/full), through a symbolic
// link the file it names.
void remove_partial_output(const char* path);

// Makes a failed allocation print "Error : Out of memory.\n", and the
// reason on standard error, and end the program with status 1.
void install_out_of_memory_handler(Console* console);

// printf into a string of any length.
std::string string_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The size of the regular file `file` reads, or 0 when it is none (a pipe)
// or its size is unknown.
uint64_t regular_file_size(FILE* file);
