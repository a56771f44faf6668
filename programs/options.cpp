/*
 * Parses command-line arguments against a table of OptionEntry and prints help from that same
 * table. parse_options walks argv once. Plain words, a lone "-" and everything after "--" become
 * files. Long options must match a table name in full and take a value after "=" or from the next
 * argument. Short options can be bundled. Each recognised option raises given by one, and the
 * first fault stops parsing with a one-line message in *error. print_option_help lays out each
 * entry's forms and help in two columns.
 */
#include "programs/options.h"

#include <cstring>

namespace {

const OptionEntry* find_long(std::span<const OptionEntry> entries, const std::string& name) {
  for (const OptionEntry& entry : entries)
    if (name == entry.long_name) return &entry;
  return nullptr;
}

const OptionEntry* find_short(std::span<const OptionEntry> entries, char name) {
  for (const OptionEntry& entry : entries)
    if (entry.short_name != '\0' && entry.short_name == name) return &entry;
  return nullptr;
}

// "--bitrate" or "-b" as the user may have typed it, for messages.
std::string shown_name(const OptionEntry& entry, bool as_long) {
  return as_long ? std::string("--") + entry.long_name : std::string("-") + entry.short_name;
}

enum class Fault { Unknown, NeedsValue, TakesNoValue };

// The one-line description of a fault with the option as typed.
std::string fault_text(Fault fault, const std::string& option) {
  // snprintf cuts an overly long option text to fit this buffer instead of overflowing it.
  char text[256];
  switch (fault) {
    case Fault::Unknown: std::snprintf(text, sizeof text, "unknown option '%s'", option.c_str()); break;
    case Fault::NeedsValue: std::snprintf(text, sizeof text, "option '%s' needs a value", option.c_str()); break;
    case Fault::TakesNoValue: std::snprintf(text, sizeof text, "option '%s' takes no value", option.c_str()); break;
  }
  return text;
}

}  // namespace

bool parse_options(int argc, char* const* argv, std::span<const OptionEntry> entries, ProgramOptions* options,
                   std::string* error) {
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (options_ended || arg[0] != '-' || arg[1] == '\0') {
      options->files.push_back(arg);
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      options_ended = true;
      continue;
    }
    if (arg[1] == '-') {
      // Long options match in full: an abbreviation would change its meaning
      // when an option is added.
      const char* equals = std::strchr(arg + 2, '=');
      const std::string name = equals ? std::string(arg + 2, equals) : std::string(arg + 2);
      const OptionEntry* entry = find_long(entries, name);
      if (entry == nullptr) {
        *error = fault_text(Fault::Unknown, "--" + name);
        return false;
      }
      // Repeats are counted too, and a later value for the same option replaces the earlier one.
      options->given += 1;
      if (entry->flag) {
        if (equals) {
          *error = fault_text(Fault::TakesNoValue, shown_name(*entry, true));
          return false;
        }
        options->*(entry->flag) = true;
      } else if (equals) {
        // "--name=" with nothing after it stores an empty value rather than taking the next
        // argument.
        options->*(entry->value) = equals + 1;
      } else if (i + 1 < argc) {
        // The next argument is taken as the value even if it starts with '-', so "--out -x" stores
        // "-x".
        options->*(entry->value) = argv[++i];
      } else {
        *error = fault_text(Fault::NeedsValue, shown_name(*entry, true));
        return false;
      }
      continue;
    }
    // A bundle of short options; one that takes a value ends the bundle and
    // takes the rest of it, or else the next argument.
    for (const char* c = arg + 1; *c != '\0'; ++c) {
      // Flags are set one by one until a value option appears: "-qf" sets two flags, "-b128"
      // stores "128", and "-qb 128" sets q and then takes "128".
      const OptionEntry* entry = find_short(entries, *c);
      if (entry == nullptr) {
        *error = fault_text(Fault::Unknown, std::string("-") + *c);
        return false;
      }
      options->given += 1;
      if (entry->flag) {
        options->*(entry->flag) = true;
        continue;
      }
      if (c[1] != '\0') {
        options->*(entry->value) = c + 1;
      } else if (i + 1 < argc) {
        options->*(entry->value) = argv[++i];
      } else {
        *error = fault_text(Fault::NeedsValue, shown_name(*entry, false));
        return false;
      }
      // The rest of the bundle was consumed as the value, so no more letters are read.
      break;
    }
  }
  return true;
}

void print_option_help(FILE* out, std::span<const OptionEntry> entries) {
  constexpr size_t HELP_COLUMN = 24;
  for (const OptionEntry& entry : entries) {
    // Six characters either way, so long names line up whether or not a short form exists: "  -b,
    // --bitrate N" is 17 characters, padded to 24.
    std::string forms = entry.short_name != '\0' ? std::string("  -") + entry.short_name + ", " : std::string("      ");
    forms += std::string("--") + entry.long_name;
    if (entry.value_name) forms += std::string(" ") + entry.value_name;
    // A long first column puts the help on the next line.
    if (forms.size() + 2 > HELP_COLUMN) forms += "\n" + std::string(HELP_COLUMN, ' ');
    else forms.resize(HELP_COLUMN, ' ');
    std::fputs(forms.c_str(), out);
    // Each newline in the help text starts a line indented to the help column.
    for (const char* line = entry.help; *line != '\0';) {
      const char* end = std::strchr(line, '\n');
      const size_t length = end ? static_cast<size_t>(end - line) : std::strlen(line);
      std::fwrite(line, 1, length, out);
      std::fputc('\n', out);
      if (!end) break;
      line = end + 1;
      std::fputs(std::string(HELP_COLUMN, ' ').c_str(), out);
    }
  }
}
