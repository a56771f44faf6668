// Many files per command (-m, -o DIR, and zolvandec -t): the outputs are
// named and checked against each other before anything is written, then
// the files are coded several at once, each by its own library handle, and
// each file's result is one line, in the order the files were named.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "programs/options.h"
#include "programs/program_support.h"
#include "programs/progress.h"

struct BatchFile {
  std::string input;   // as named; "-" is standard input
  std::string output;  // empty when nothing is written
  std::string refusal; // when not empty: why the file is not coded at all
};

struct FileOutcome {
  bool ok = false;
  std::string text;  // ok: the result line; else the reason (naming the file)
};

// Codes one file; progress is null without --progress. Runs on a worker
// thread: it must print nothing and share no handle with another call.
using CodeFile = std::function<FileOutcome(const BatchFile& file, FileProgress* progress)>;

// The words of the result lines and the summary.
struct BatchWords {
  const char* files;      // "files", "streams"
  const char* succeeded;  // "coded", "decoded", "intact"
  const char* failed;     // "failed", "damaged"
};

// The files of a run in which every name is an input: the outputs are the
// input's name with extension appended, in output_dir (when not null) the
// input's last path component with it appended; with extension null
// nothing is written. Standard input may be named once when nothing is
// written, never otherwise. A file whose output is also another file's
// output or input is refused. False, with the reason in *error, when the
// run cannot start (output_dir is no folder).
bool plan_batch(const std::vector<const char*>& inputs, const char* extension, const char* output_dir,
                std::vector<BatchFile>* files, std::string* error);

// The number of files coded at once: the value of -j (1 to MAX_JOBS), or
// one per core without it. False for a value that is no such number.
bool parse_jobs(const char* text, unsigned* jobs);
constexpr unsigned MAX_JOBS = 256;

// Codes every file, `jobs` at a time. Each success is a line on the console
// text (unless quiet), each failure a reason line on standard error, in the
// files' order; then, for more than one file, a summary line. The result
// is the exit status: 1 when any file failed, else 0.
int run_batch(Console* console, const std::vector<BatchFile>& files, unsigned jobs, bool show_progress,
              const BatchWords& words, const CodeFile& code);

// A whole run of -m or --output-dir: refuses a run with no file or whose
// files cannot be planned (plan_batch), prints the banner, then codes every
// file as run_batch does. The result is the exit status.
int run_many(Console* console, const ProgramOptions& options, const char* extension, const char* banner,
             unsigned jobs, const BatchWords& words, const CodeFile& code);

// The options set in options, each in one canonical form ("-q", "-b 128",
// "--tuned"), quoted for the shell, for commands suggested to the user.
std::vector<std::string> option_words(const ProgramOptions& options);

// The command that codes every named file of a run in which only the first
// two are used: the run's options, -m and the file names, quoted.
std::string batch_command(const char* program, const ProgramOptions& options);

// The file names of a run without -m, --output-dir or -t: with options
// given, a third file name is refused (false: a usage error, nothing
// written); without options, names past the second are ignored as they
// always were, with a note on standard error. *overwrite_hint is the hint
// of an overwrite refusal: --force, or the batch form when names were
// ignored.
bool check_plain_file_names(Console* console, const ProgramOptions& options, std::string* overwrite_hint);
