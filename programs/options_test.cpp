// The option parser on its own: GNU-style forms, bundles, values, "--",
// "-" and every kind of error, over a table like the programs' own.
#include "programs/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The table covers each shape the parser and the help printer handle: an option with a value and a
// value name (b), flags with a short form (f, q), and a long-only flag (gapless) whose help has
// two lines.
const OptionEntry SPECS[] = {
    {'b', "bitrate", nullptr, &ProgramOptions::bitrate, "KBPS", "average rate"},
    {'f', "force", &ProgramOptions::force, nullptr, nullptr, "overwrite"},
    {'\0', "gapless", &ProgramOptions::gapless, nullptr, nullptr, "one more block\nat the end"},
    {'q', "quiet", &ProgramOptions::quiet, nullptr, nullptr, "no console text"},
};

struct Parsed {
  std::vector<std::string> args;  // what the options' values point into
  bool ok = false;
  std::string error;
  ProgramOptions options;
};

// Moving the result keeps the strings of args where they are.
Parsed parse(const std::vector<std::string>& args) {
  // parse_options starts reading at argv[1], so a program name goes first; {"-b128"} becomes argv
  // {"prog", "-b128"} with argc 2.
  Parsed p;
  p.args = args;
  p.args.insert(p.args.begin(), "prog");
  std::vector<char*> argv;
  for (std::string& a : p.args) argv.push_back(a.data());
  p.ok = parse_options(static_cast<int>(argv.size()), argv.data(), SPECS, &p.options, &p.error);
  return p;
}

// One row per command line: the arguments, the exact error text, and, for an accepted line, the
// file names, the three flags and the bit rate expected.
struct Case {
  std::vector<std::string> args;
  std::string error;  // empty: accepted
  std::vector<std::string> files;
  bool quiet, force, gapless;
  const char* bitrate;
};

TEST(ParseOptions, FormsAndErrors) {
  const Case cases[] = {
      {{}, "", {}, false, false, false, nullptr},
      {{"in.wav"}, "", {"in.wav"}, false, false, false, nullptr},
      {{"-q", "in.wav", "out.zlv", "-f"}, "", {"in.wav", "out.zlv"}, true, true, false, nullptr},
      {{"-qf", "in.wav"}, "", {"in.wav"}, true, true, false, nullptr},
      {{"in.wav", "--gapless", "--quiet"}, "", {"in.wav"}, true, false, true, nullptr},
      {{"-", "-"}, "", {"-", "-"}, false, false, false, nullptr},
      {{"-q", "--", "-f", "--gapless", "-"}, "", {"-f", "--gapless", "-"}, true, false, false, nullptr},
      {{"-b128", "x"}, "", {"x"}, false, false, false, "128"},
      {{"-b", "128", "x"}, "", {"x"}, false, false, false, "128"},
      {{"-qb", "64"}, "", {}, true, false, false, "64"},
      {{"-qb64f"}, "", {}, true, false, false, "64f"},  // the value takes the rest of the bundle
      {{"--bitrate=96"}, "", {}, false, false, false, "96"},
      {{"--bitrate", "96"}, "", {}, false, false, false, "96"},
      {{"--bitrate", "-5"}, "", {}, false, false, false, "-5"},  // the value is not an option
      {{"--bitrate="}, "", {}, false, false, false, ""},
      {{"-b", "1", "-b", "2"}, "", {}, false, false, false, "2"},  // the last one counts
      {{"--bogus"}, "unknown option '--bogus'", {}, false, false, false, nullptr},
      {{"--bogus=1"}, "unknown option '--bogus'", {}, false, false, false, nullptr},
      {{"--qui"}, "unknown option '--qui'", {}, false, false, false, nullptr},  // no abbreviations
      {{"-qx"}, "unknown option '-x'", {}, false, false, false, nullptr},
      {{"in.wav", "-o", "out.zlv"}, "unknown option '-o'", {}, false, false, false, nullptr},
      {{"---"}, "unknown option '---'", {}, false, false, false, nullptr},
      {{"--quiet=yes"}, "option '--quiet' takes no value", {}, false, false, false, nullptr},
      {{"-b"}, "option '-b' needs a value", {}, false, false, false, nullptr},
      {{"-qb"}, "option '-b' needs a value", {}, false, false, false, nullptr},
      {{"--bitrate"}, "option '--bitrate' needs a value", {}, false, false, false, nullptr},
  };
  for (const Case& c : cases) {
    std::string where;
    for (const std::string& a : c.args) where += " " + a;
    const Parsed p = parse(c.args);
    // ok must be true exactly when the row expects no error, and the message is compared as text,
    // so its wording is part of what is checked.
    EXPECT_EQ(p.ok, c.error.empty()) << where;
    EXPECT_EQ(p.error, c.error) << where;
    // A refused row checks only its message.
    if (!p.ok) continue;
    EXPECT_EQ(std::vector<std::string>(p.options.files.begin(), p.options.files.end()), c.files) << where;
    EXPECT_EQ(p.options.quiet, c.quiet) << where;
    EXPECT_EQ(p.options.force, c.force) << where;
    EXPECT_EQ(p.options.gapless, c.gapless) << where;
    // Pointers into two different vectors never compare equal, so the bit rate is checked for null
    // first and then by its characters.
    EXPECT_EQ(p.options.bitrate == nullptr, c.bitrate == nullptr) << where;
    if (p.options.bitrate && c.bitrate) {
      EXPECT_STREQ(p.options.bitrate, c.bitrate) << where;
    }
  }
}

// The expected text shows the layout: two spaces, "-x, " or four spaces, the long form and value
// name padded to column 24, and each further help line indented to that column.
TEST(PrintOptionHelp, OneEntryPerOptionWithItsHelpInAColumn) {
  // print_option_help writes to a FILE*, so its output goes to an anonymous temporary file that is
  // rewound and read back byte by byte.
  FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  print_option_help(out, SPECS);
  std::rewind(out);
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
  std::fclose(out);
  EXPECT_EQ(text,
            "  -b, --bitrate KBPS    average rate\n"
            "  -f, --force           overwrite\n"
            "      --gapless         one more block\n"
            "                        at the end\n"
            "  -q, --quiet           no console text\n");
}

}  // namespace
