// Command-line options of both programs, GNU style: short options that may
// be bundled (-qf, -b128, -b 128), long ones (--bitrate 128,
// --bitrate=128), before or after the file names; "--" ends the options
// and "-" alone is a file name (standard input or output). Each program
// lists its options in a table; an option is one row, help text included.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

// Everything an option can set, for both programs.
struct ProgramOptions {
  bool help = false;
  bool version = false;
  bool quiet = false;
  bool force = false;
  bool gapless = false;
  bool extensible = false;
  bool tuned = false;
  bool many = false;        // every file name is an input
  bool progress = false;    // a progress line on standard error instead of the dots
  bool test = false;        // check streams without writing anything
  const char* bitrate = nullptr;     // the value of -b as typed, or null
  const char* quality = nullptr;     // the value of --quality as typed, or null
  const char* output_dir = nullptr;  // the value of -o as typed, or null
  const char* jobs = nullptr;        // the value of -j as typed, or null
  int given = 0;                     // options given ("--" not counted)
  std::vector<const char*> files;  // the arguments that are not options, in order
};

struct OptionEntry {
  char short_name;                     // '\0': long form only
  const char* long_name;               // without the leading "--"
  bool ProgramOptions::*flag;          // set by an option without value, else null
  const char* ProgramOptions::*value;  // receives the value of an option that takes one, else null
  const char* value_name;              // the value's name in the help ("KBPS"), or null
  const char* help;                    // the help text; '\n' separates its lines
};

// Reads argv[1..argc-1] into *options. Returns false at the first argument
// that is no valid option, with a one-line description in *error (no
// program name, no newline): an unknown option, a missing value or a value
// given to an option that takes none.
bool parse_options(int argc, char* const* argv, std::span<const OptionEntry> entries, ProgramOptions* options,
                   std::string* error);

// Prints one entry per option: the short and long forms and the value's
// name in one column, the help text beside it.
void print_option_help(FILE* out, std::span<const OptionEntry> entries);
