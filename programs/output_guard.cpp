/*
 * Classifies an existing output file by at most its first 12 bytes and decides whether it may be
 * overwritten. examine_output treats a missing or non-regular path as Absent and a 0-byte file as
 * Empty without opening it; otherwise it reads the head and maps it through kind_of. may_replace
 * compares the result with what the program writes. refusal_text turns a refused result into the
 * message, naming the kind through kind_text.
 */
#include "programs/output_guard.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The longest signature looked at: "RIFF" <size> "WAVE".
constexpr size_t HEAD_BYTES = 12;

// Wave is tested first and needs all 12 bytes; bytes 4 to 7 (the RIFF size) are skipped. starts
// matches only when enough bytes were read, so a 2-byte file "ZV" is Other.
OutputKind kind_of(const uint8_t* head, size_t size) {
  const auto starts = [&](const char* magic) {
    return size >= std::strlen(magic) && std::memcmp(head, magic, std::strlen(magic)) == 0;
  };
  if (size >= 12 && std::memcmp(head + 8, "WAVE", 4) == 0 &&
      (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0 || std::memcmp(head, "RIFX", 4) == 0))
    return OutputKind::Wave;
  if (starts("ZV1")) return OutputKind::Stream;
  if (starts("fLaC")) return OutputKind::Flac;
  if (starts("OggS")) return OutputKind::Ogg;
  // An ID3 tag, or an MPEG audio frame's 11-bit sync.
  if (starts("ID3") || (size >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0)) return OutputKind::Mp3;
  return OutputKind::Other;
}

const char* kind_text(OutputKind kind) {
  switch (kind) {
    case OutputKind::Wave: return "a WAVE file";
    case OutputKind::Stream: return "a Zolvan stream";
    case OutputKind::Flac: return "a FLAC file";
    case OutputKind::Ogg: return "an Ogg file";
    case OutputKind::Mp3: return "an MP3 file";
    // Null for Absent, Empty, Unreadable and Other; refusal_text uses null to pick the generic
    // wording.
    default: return nullptr;
  }
}

}  // namespace

ExistingOutput examine_output(const char* path) {
  ExistingOutput existing;
  struct stat st;
  // A missing path or a device or pipe is Absent and is never opened.
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return existing;
  if (st.st_size == 0) {
    existing.kind = OutputKind::Empty;
    return existing;
  }
  FILE* file = std::fopen(path, "rb");
  if (!file) {
    existing.kind = OutputKind::Unreadable;
    existing.read_errno = errno;
    return existing;
  }
  uint8_t head[HEAD_BYTES] = {};
  const size_t got = std::fread(head, 1, sizeof head, file);
  const bool failed = std::ferror(file) != 0;
  // errno is saved before fclose, which may change it.
  const int read_errno = errno;
  std::fclose(file);
  if (failed) {
    existing.kind = OutputKind::Unreadable;
    existing.read_errno = read_errno;
  } else {
    // A file that had a size at stat but gave 0 bytes here counts as Empty; a 5-byte file is
    // judged on those 5.
    existing.kind = got == 0 ? OutputKind::Empty : kind_of(head, got);
  }
  return existing;
}

bool may_replace(const ExistingOutput& existing, OutputKind writes) {
  // Absent and Empty may always be replaced, anything else only by the same kind: a decoder
  // writing Wave over a Stream is refused.
  return existing.kind == OutputKind::Absent || existing.kind == OutputKind::Empty || existing.kind == writes;
}

std::string refusal_text(const char* path, const ExistingOutput& existing, OutputKind writes, const std::string& hint) {
  if (existing.kind == OutputKind::Unreadable) {
    return std::string("cannot read ") + path + " to see what it holds: " + std::strerror(existing.read_errno) +
           "; not overwritten (" + hint + ")";
  }
  const char* kind = kind_text(existing.kind);
  // A null kind means Other here; a Stream output names "Zolvan stream", any other output "WAVE
  // file".
  const std::string what = kind ? std::string("holds ") + kind
                                : std::string("is not empty and holds no ") +
                                      (writes == OutputKind::Stream ? "Zolvan stream" : "WAVE file");
  return std::string(path) + " " + what + "; not overwritten (" + hint + ")";
}
