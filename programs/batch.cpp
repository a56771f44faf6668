#include "programs/batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "programs/shell_quote.h"

namespace {

// The part of a path after its last '/'.
std::string last_component(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name for a path that is the same for every spelling of it: the real
// path of its folder and its last component. The folder must exist (else
// the spelling is kept: no file can be created there anyway).
std::string canonical_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr) return path;
  return std::string(resolved) + "/" + last_component(path);
}

// The real path of an existing file (links followed), else its canonical
// name.
std::string resolved_name(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  return canonical_name(path);
}

}  // namespace

bool plan_batch(const std::vector<const char*>& inputs, const char* extension, const char* output_dir,
                std::vector<BatchFile>* files, std::string* error) {
  if (output_dir) {
    struct stat st;
    if (::stat(output_dir, &st) != 0) {
      *error = std::string("output folder ") + output_dir + ": " + std::strerror(errno);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      *error = std::string("output folder ") + output_dir + " is not a folder";
      return false;
    }
  }
  files->clear();
  std::map<std::string, size_t> inputs_seen;   // resolved input name -> first file naming it
  std::map<std::string, size_t> outputs_seen;  // resolved output name -> file writing it
  bool stdin_named = false;
  for (const char* input : inputs) {
    BatchFile file;
    file.input = input;
    if (file.input == "-") {
      if (extension != nullptr) {
        file.refusal = "standard input cannot be one of several files; name it alone, without -m or --output-dir";
      } else if (stdin_named) {
        file.refusal = "standard input is named twice; it is read once";
      }
      stdin_named = true;
    } else if (extension != nullptr) {
      const std::string dir = output_dir ? std::string(output_dir) : std::string();
      const std::string base = output_dir ? last_component(file.input) : file.input;
      file.output = dir.empty() ? base + extension : (dir.back() == '/' ? dir : dir + "/") + base + extension;
    }
    files->push_back(file);
    if (file.input != "-") inputs_seen.emplace(resolved_name(file.input), files->size() - 1);
  }
  // Every output is written once, and never over an input of the run: the
  // files are coded at the same time.
  for (size_t i = 0; i < files->size(); ++i) {
    BatchFile& file = (*files)[i];
    if (file.output.empty() || !file.refusal.empty()) continue;
    const std::string name = resolved_name(file.output);
    const auto input = inputs_seen.find(name);
    const auto output = outputs_seen.find(name);
    if (input != inputs_seen.end()) {
      file.refusal = file.output + " is also an input of this run; not overwritten";
    } else if (output != outputs_seen.end()) {
      file.refusal = file.output + " is also the output of " + (*files)[output->second].input + "; not written twice";
    } else {
      outputs_seen.emplace(name, i);
    }
  }
  return true;
}

bool parse_jobs(const char* text, unsigned* jobs) {
  if (text == nullptr) {
    const unsigned cores = std::thread::hardware_concurrency();
    *jobs = std::clamp(cores, 1u, MAX_JOBS);
    return true;
  }
  const size_t length = std::strlen(text);
  if (length == 0 || length > 4 || std::strspn(text, "0123456789") != length) return false;
  const unsigned value = static_cast<unsigned>(std::atoi(text));
  if (value < 1 || value > MAX_JOBS) return false;
  *jobs = value;
  return true;
}

int run_batch(Console* console, const std::vector<BatchFile>& files, unsigned jobs, bool show_progress,
              const BatchWords& words, const CodeFile& code) {
  std::unique_ptr<ProgressLine> line;
  if (show_progress) {
    line = std::make_unique<ProgressLine>(stderr, files.size());
    for (size_t i = 0; i < files.size(); ++i) {
      // Each file's share of the line is its size on disk.
      struct stat st;
      const bool sized = files[i].input != "-" && ::stat(files[i].input.c_str(), &st) == 0 && st.st_size > 0;
      line->file(i)->weight = sized ? static_cast<uint64_t>(st.st_size) : 1;
    }
  }

  // Results are printed in the files' order as soon as all before them
  // are in.
  std::vector<std::optional<FileOutcome>> outcomes(files.size());
  size_t next_to_print = 0;
  size_t failures = 0;
  std::mutex print_mutex;
  const auto print_line = [&](FILE* stream, const std::string& text) {
    if (line) line->print_above(stream, text);
    else {
      std::fputs(text.c_str(), stream);
      std::fflush(stream);
    }
  };
  const auto record = [&](size_t index, FileOutcome outcome) {
    const std::lock_guard<std::mutex> lock(print_mutex);
    outcomes[index] = std::move(outcome);
    for (; next_to_print < files.size() && outcomes[next_to_print]; ++next_to_print) {
      const FileOutcome& done = *outcomes[next_to_print];
      if (done.ok) {
        if (!console->quiet) print_line(console->text, done.text + "\n");
      } else {
        failures += 1;
        print_line(stderr, std::string(console->program) + ": " + done.text + "\n");
      }
    }
  };

  std::atomic<size_t> next_file{0};
  const auto worker = [&]() {
    for (size_t i = next_file++; i < files.size(); i = next_file++) {
      FileProgress* progress = line ? line->file(i) : nullptr;
      FileOutcome outcome;
      if (!files[i].refusal.empty()) outcome.text = files[i].input + ": " + files[i].refusal;
      else outcome = code(files[i], progress);
      if (progress) progress->finished = true;
      record(i, std::move(outcome));
    }
  };
  const unsigned threads = static_cast<unsigned>(std::min<size_t>(jobs, files.size()));
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& thread : pool) thread.join();

  if (line) line->finish();
  if (files.size() > 1) {
    console_printf(console, "%zu %s: %zu %s, %zu %s\n", files.size(), words.files, files.size() - failures,
                   words.succeeded, failures, words.failed);
  }
  std::fflush(console->text);
  return failures > 0 ? 1 : 0;
}

int run_many(Console* console, const ProgramOptions& options, const char* extension, const char* banner,
             unsigned jobs, const BatchWords& words, const CodeFile& code) {
  if (options.files.empty()) {
    reason_printf(console, "no input file named; see '%s --help'", console->program);
    return 1;
  }
  std::vector<BatchFile> files;
  std::string error;
  if (!plan_batch(options.files, extension, options.output_dir, &files, &error)) {
    reason_printf(console, "%s", error.c_str());
    return 1;
  }
  console_printf(console, "%s", banner);
  return run_batch(console, files, jobs, options.progress, words, code);
}

std::vector<std::string> option_words(const ProgramOptions& options) {
  std::vector<std::string> words;
  const auto flag = [&](bool set, const char* word) {
    if (set) words.push_back(word);
  };
  const auto value = [&](const char* text, const char* word) {
    if (text) words.push_back(std::string(word) + " " + shell_quote(text));
  };
  flag(options.quiet, "-q");
  flag(options.force, "-f");
  value(options.bitrate, "-b");
  flag(options.tuned, "--tuned");
  value(options.quality, "--quality");
  flag(options.extensible, "--extensible");
  flag(options.gapless, "--gapless");
  flag(options.progress, "--progress");
  value(options.jobs, "-j");
  flag(options.many, "-m");
  value(options.output_dir, "--output-dir");
  return words;
}

std::string batch_command(const char* program, const ProgramOptions& options) {
  ProgramOptions batch = options;
  batch.many = true;
  return shell_command(program, option_words(batch),
                       std::vector<std::string>(options.files.begin(), options.files.end()));
}

bool check_plain_file_names(Console* console, const ProgramOptions& options, std::string* overwrite_hint) {
  *overwrite_hint = "use --force to overwrite it";
  if (options.files.size() <= 2) return true;
  const std::string command = batch_command(console->program, options);
  if (options.given > 0) {
    reason_printf(console, "third file name %s refused: with options, name one input and one output, "
                  "or code every file with: %s",
                  shell_quote_path(options.files[2]).c_str(), command.c_str());
    return false;
  }
  std::string ignored;
  for (size_t i = 2; i < options.files.size(); ++i) {
    if (i > 2) ignored += ' ';
    ignored += shell_quote_path(options.files[i]);
  }
  reason_printf(console, "ignoring %s: the second file name names the output; to code every file use: %s",
                ignored.c_str(), command.c_str());
  *overwrite_hint = "to code every file use: " + command;
  return true;
}
