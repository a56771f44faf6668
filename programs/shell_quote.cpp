/*
 * Builds commands for a POSIX shell. shell_quote leaves a word of plain characters as it is and
 * puts any other word in single quotes. shell_quote_path also keeps a name that begins with '-'
 * from being read as an option. shell_command joins the program, its options as given and the
 * quoted paths with blanks.
 */
#include "programs/shell_quote.h"

namespace {

// Characters that no POSIX shell treats specially anywhere in a word.
bool is_plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_quote(std::string_view word) {
  // An empty word is never plain, so it comes out as '' and still counts as an argument.
  bool plain = !word.empty();
  for (char c : word) plain = plain && is_plain(c);
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    // Nothing escapes inside single quotes, so each quote ends the quoted part, is given as \',
    // and a new quoted part begins: it's becomes 'it'\''s'.
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

std::string shell_quote_path(std::string_view path) {
  // Example: -x becomes ./-x, while a lone "-" goes to shell_quote unchanged.
  if (path.size() > 1 && path[0] == '-') return shell_quote("./" + std::string(path));
  return shell_quote(path);
}

std::string shell_command(std::string_view program, const std::vector<std::string>& options,
                          const std::vector<std::string>& paths) {
  std::string command = shell_quote(program);
  for (const std::string& option : options) {
    command += ' ';
    command += option;
  }
  for (const std::string& path : paths) {
    command += ' ';
    command += shell_quote_path(path);
  }
  return command;
}
