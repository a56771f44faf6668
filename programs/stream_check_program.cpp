// A stream is read in pieces and fed to the library's checker, which walks
// the records and reads each payload's syntax against its record's length.
// The first fault is reported with its block, its channel pair and the byte
// offset where its record starts. A stream that is sound but holds fewer
// blocks than its header's sample count needs was cut between two blocks.
#include "programs/stream_check_program.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "programs/batch.h"
#include "programs/progress.h"
#include "zolvan.h"

namespace {

// The input is read in pieces of this size.
constexpr size_t INPUT_PIECE_BYTES = 64 * 1024;

// The blocks a stream of the header's sample count holds at least (without
// the gapless block); 0 when the count is unknown.
uint64_t blocks_expected(const zolvan_stream_info& info) {
  if (info.sample_count == ZOLVAN_UNKNOWN_LENGTH || info.channels <= 0) return 0;
  const uint64_t frames = info.sample_count / static_cast<uint32_t>(info.channels);
  return (frames + ZOLVAN_BLOCK_FRAMES - 1) / ZOLVAN_BLOCK_FRAMES;
}

// The reason line of a fault: the stream, the fault's place (the byte
// offset, and for a record its block and its channels counted from 1) and
// what it is.
std::string fault_text(const char* name, int status, const zolvan_check_report& report, int channels) {
  const unsigned long long block = report.block;
  const unsigned long long offset = report.offset;
  const char* fault = zolvan_strerror(status);
  if (status == ZOLVAN_ERROR_NOT_A_STREAM || status == ZOLVAN_ERROR_WRONG_VERSION ||
      status == ZOLVAN_ERROR_UNSUPPORTED_CHANNELS || report.bytes < ZOLVAN_HEADER_BYTES)
    return string_printf("%s: damaged at byte %llu: %s", name, offset, fault);
  if (report.channel + 1 >= channels)
    return string_printf("%s: damaged at block %llu, channel %d, byte %llu: %s", name, block, report.channel + 1,
                         offset, fault);
  return string_printf("%s: damaged at block %llu, channels %d and %d, byte %llu: %s", name, block,
                       report.channel + 1, report.channel + 2, offset, fault);
}

FileOutcome check_one_stream(const BatchFile& file, FileProgress* progress) {
  FileOutcome outcome;
  const bool from_stdin = file.input == "-";
  const char* name = from_stdin ? "standard input" : file.input.c_str();
  FILE* input = from_stdin ? stdin : std::fopen(file.input.c_str(), "rb");
  if (!input) {
    outcome.text = string_printf("cannot open %s: %s", name, std::strerror(errno));
    return outcome;
  }
  const auto close_input = [&]() {
    if (!from_stdin) std::fclose(input);
  };
  uint8_t header[ZOLVAN_HEADER_BYTES] = {};
  const size_t header_size = std::fread(header, 1, sizeof header, input);
  zolvan_stream_info info = {};
  int status = ZOLVAN_OK;
  zolvan_checker* checker = zolvan_checker_create(header, header_size, &info, &status);
  zolvan_check_report report = {};
  if (checker == nullptr) {
    report.bytes = header_size;
    report.offset = status == ZOLVAN_ERROR_STREAM_CUT ? header_size : 0;
  } else {
    if (progress) {
      progress->total = regular_file_size(input);
      progress->length_unknown = progress->total == 0;
      progress->done = header_size;
      progress->sample_rate = info.sample_rate;
    }
    const std::unique_ptr<uint8_t[]> piece = std::make_unique_for_overwrite<uint8_t[]>(INPUT_PIECE_BYTES);
    uint64_t blocks_shown = 0;
    for (;;) {
      const size_t got = std::fread(piece.get(), 1, INPUT_PIECE_BYTES, input);
      status = zolvan_checker_feed(checker, piece.get(), got, &report);
      progress_add(progress, got, (report.blocks - blocks_shown) * ZOLVAN_BLOCK_FRAMES);
      blocks_shown = report.blocks;
      if (status != ZOLVAN_OK || got < INPUT_PIECE_BYTES) break;
    }
    if (std::ferror(input)) {
      const int read_errno = errno;
      zolvan_checker_destroy(checker);
      close_input();
      outcome.text = string_printf("reading %s failed: %s", name, std::strerror(read_errno));
      return outcome;
    }
    status = zolvan_checker_finish(checker, &report);
    zolvan_checker_destroy(checker);
  }
  close_input();
  if (status == ZOLVAN_ERROR_OUT_OF_MEMORY) {
    outcome.text = "not enough memory for the working buffers";
    return outcome;
  }
  if (status != ZOLVAN_OK) {
    outcome.text = fault_text(name, status, report, info.channels);
    return outcome;
  }
  const uint64_t expected = blocks_expected(info);
  if (report.blocks < expected) {
    outcome.text = string_printf("%s: damaged at block %llu, byte %llu: the stream ends after %llu blocks where its "
                                 "sample count needs %llu",
                                 name, static_cast<unsigned long long>(report.blocks),
                                 static_cast<unsigned long long>(report.bytes),
                                 static_cast<unsigned long long>(report.blocks),
                                 static_cast<unsigned long long>(expected));
    return outcome;
  }
  const double seconds =
      info.sample_rate > 0 ? static_cast<double>(report.blocks * ZOLVAN_BLOCK_FRAMES) / info.sample_rate : 0;
  outcome.ok = true;
  outcome.text = string_printf("%s: sound, %llu blocks (%s)", name, static_cast<unsigned long long>(report.blocks),
                               format_duration(seconds).c_str());
  return outcome;
}

}  // namespace

int check_streams(Console* console, const ProgramOptions& options, unsigned jobs) {
  if (options.files.empty()) {
    reason_printf(console, "no input file named; see '%s --help'", console->program);
    return 1;
  }
  if (options.output_dir) {
    reason_printf(console, "--test writes nothing; --output-dir does not go with it");
    return 1;
  }
  std::vector<BatchFile> files;
  std::string error;
  if (!plan_batch(options.files, nullptr, nullptr, &files, &error)) {
    reason_printf(console, "%s", error.c_str());
    return 1;
  }
  console_printf(console, "Zolvan (SV1) decoder by Merrow\n");
  const BatchWords words = {"streams", "sound", "damaged"};
  return run_batch(console, files, jobs, options.progress, words, check_one_stream);
}
