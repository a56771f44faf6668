// The overwrite guard: an existing output file is replaced only when it
// holds what the program itself writes (a stream for zolvan, a WAVE file
// for zolvandec) or nothing at all. Anything else, or a file whose content
// cannot be read, is most likely someone's original and is kept unless the
// user forces the overwrite.
#pragma once

#include <string>

// What an existing output path holds, judged by its first bytes.
enum class OutputKind {
  Absent,      // no file, or not a regular file (a device, a pipe): nothing to keep
  Empty,       // a regular file of 0 bytes, as mktemp leaves it
  Unreadable,  // a regular file whose first bytes cannot be read
  Wave,        // RIFF, RF64 or RIFX with WAVE
  Stream,      // a Zolvan stream ("ZV1")
  Flac,
  Ogg,
  Mp3,
  Other,       // anything else that is not empty
};

struct ExistingOutput {
  OutputKind kind = OutputKind::Absent;
  int read_errno = 0;  // the system's reason for Unreadable
};

// Looks at path without changing it. Only a regular file is opened, so a
// pipe or a device is never read.
ExistingOutput examine_output(const char* path);

// True when an output of kind `writes` (Wave or Stream) may replace what
// examine_output found without --force.
bool may_replace(const ExistingOutput& existing, OutputKind writes);

// The reason line for a refusal, without the program's name: "<path> holds
// a FLAC file; not overwritten (<hint>)" ("is not empty and holds no WAVE
// file" for content of no known kind), or, for an unreadable file, "cannot
// read <path> to see what it holds: <reason>; not overwritten (<hint>)".
std::string refusal_text(const char* path, const ExistingOutput& existing, OutputKind writes,
                         const std::string& hint);
