// File names written into suggested commands so that the command runs
// when pasted into a POSIX shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// A word as the shell must see it: unchanged when it holds only characters
// the shell takes literally, else in single quotes (a quote inside as '\'').
std::string shell_quote(std::string_view word);

// A file name as a command's argument: quoted, and "./" put in front of a
// relative name that begins with '-' so that no program takes it for an
// option ("-" itself stays: it names standard input or output).
std::string shell_quote_path(std::string_view path);

// The words joined by blanks, each file name quoted with shell_quote_path
// (the program and its options are given as they must appear).
std::string shell_command(std::string_view program, const std::vector<std::string>& options,
                          const std::vector<std::string>& paths);
