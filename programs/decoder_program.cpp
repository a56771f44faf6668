// The zolvandec program: command line, console text, output file. It reads
// the stream file in pieces and feeds them to libzolvan's decoder
// (zolvan.h), as any user of the library would; each block it hands out
// goes to the WAVE file.
#include "programs/decoder_program.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/stream_read.h"
#include "common/wave_file.h"
#include "programs/batch.h"
#include "programs/options.h"
#include "programs/output_guard.h"
#include "programs/program_support.h"
#include "programs/progress.h"
#include "programs/stream_check_program.h"
#include "zolvan.h"

namespace {

const OptionEntry DECODER_OPTIONS[] = {
    {'f', "force", &ProgramOptions::force, nullptr, nullptr,
     "overwrite an output file that holds something\n"
     "other than a WAVE file"},
    {'\0', "gapless", &ProgramOptions::gapless, nullptr, nullptr,
     "drop the first 1024 samples per channel (the\n"
     "coding delay) and stop at the stream's sample\n"
     "count: a stream coded with zolvan --gapless\n"
     "decodes to exactly the input's length"},
    {'h', "help", &ProgramOptions::help, nullptr, nullptr, "show this help and exit"},
    {'j', "jobs", nullptr, &ProgramOptions::jobs, "N",
     "with -m, --output-dir or -t: take N files at\n"
     "once (1 to 256; without it, one per core)"},
    {'m', "multiple", &ProgramOptions::many, nullptr, nullptr,
     "every file name is an input: decode each stream\n"
     "into its own WAVE file (named file.wav), one\n"
     "result line per file and a summary"},
    {'\0', "output-dir", nullptr, &ProgramOptions::output_dir, "DIR",
     "as -m, with each WAVE file in the folder DIR"},
    {'\0', "progress", &ProgramOptions::progress, nullptr, nullptr,
     "show a progress line on standard error (percent,\n"
     "audio time, speed, time left) instead of the dots"},
    {'t', "test", &ProgramOptions::test, nullptr, nullptr,
     "check every named stream without writing: each\n"
     "record complete, each payload's syntax within its\n"
     "record; the first fault with its block and byte\n"
     "offset; status 1 when any stream is damaged"},
    {'q', "quiet", &ProgramOptions::quiet, nullptr, nullptr,
     "print no banner, description or progress\n"
     "(errors are still shown)"},
    {'V', "version", &ProgramOptions::version, nullptr, nullptr,
     "show the program's and the stream's version and\nexit"},
};

const char* const HELP_TEXT =
    "Decodes a Zolvan stream into a 16-bit PCM WAVE file.\n"
    "\n"
    "The WAVE file goes to outfile, or to file with \".wav\" appended. A file\n"
    "named \"-\" is standard input, an outfile named \"-\" standard output; the\n"
    "output of standard input is standard output unless outfile is given.\n"
    "While the WAVE file goes to standard output, the console text goes to\n"
    "standard error. An existing outfile that is not empty and holds no\n"
    "WAVE file is not overwritten without --force.\n"
    "\n"
    "With -m or --output-dir every file name is an input, and each stream is\n"
    "decoded into its own WAVE file; with -t each stream is checked and\n"
    "nothing is written.\n"
    "\n"
    "Options (before or after the file names; \"--\" ends them):\n";

// The input is read in pieces of this size; how a piece cuts the records
// does not matter to the decoder.
constexpr size_t INPUT_PIECE_BYTES = 64 * 1024;

// Frames per channel that the decoder puts in front of the input.
constexpr uint32_t DELAY_FRAMES = ZOLVAN_BLOCK_FRAMES;

// The header's sample count of a stream coded from a pipe of unknown
// length into an output that could not be rewritten.
constexpr uint32_t UNKNOWN_SAMPLE_COUNT = 0xFFFFFFFF;

int refuse_input(Console* console, FILE* file, const char* path) {
  error_printf(console, "Error : Not able to open input file %s.\n", path);
  if (file && file != stdin) std::fclose(file);
  return 1;
}

struct DecodeResult {
  bool written = true;       // every block went to the output
  int write_errno = 0;       // the system's reason when one did not
  int read_errno = 0;        // the system's reason for a failed read (0: the input ended)
  bool cut_short = false;    // the input ended inside a block's records
  uint64_t frames = 0;       // frames decoded, delay included
};

// Decodes the rest of the input into output. A block whose records are cut
// short by the end of the input is dropped. Decoding stops at the first
// block the output does not take (reported once) and at a read error. The
// dots count the blocks begun: the block that the end of the input meets
// (even at its first byte) is begun too. With gapless, the first
// DELAY_FRAMES frames are dropped and nothing past gapless_frames is
// written.
DecodeResult decode_stream(Console* console, FILE* input, zolvan_decoder* decoder, int channels, WaveFile* output,
                           bool gapless, uint64_t gapless_frames) {
  DecodeResult result;
  const uint32_t block_samples = static_cast<uint32_t>(channels) * ZOLVAN_BLOCK_FRAMES;
  std::vector<int16_t> block(block_samples);
  const std::unique_ptr<uint8_t[]> piece = std::make_unique_for_overwrite<uint8_t[]>(INPUT_PIECE_BYTES);
  uint32_t blocks_begun = 1;
  show_progress(console, blocks_begun);
  for (;;) {
    const size_t got = stream_read(input, piece.get(), INPUT_PIECE_BYTES);
    if (got < INPUT_PIECE_BYTES && std::ferror(input)) result.read_errno = errno != 0 ? errno : EIO;
    progress_add(console->progress, got, 0);
    size_t used = 0;
    while (used < got && result.written) {
      size_t consumed = 0;
      int ready = 0;
      if (zolvan_decoder_decode(decoder, piece.get() + used, got - used, &consumed, block.data(), block.size(),
                                &ready) != ZOLVAN_OK) {
        result.written = false;  // not reached: the arguments are always valid
        return result;
      }
      used += consumed;
      if (!ready) continue;
      // The part of this block that is written: all of it, or with gapless
      // what lies between the delay and the source's end.
      uint64_t first = 0;
      uint64_t count = ZOLVAN_BLOCK_FRAMES;
      if (gapless) {
        const uint64_t start = result.frames < DELAY_FRAMES ? DELAY_FRAMES - result.frames : 0;
        const uint64_t written_before = result.frames + start - DELAY_FRAMES;
        first = start < ZOLVAN_BLOCK_FRAMES ? start : ZOLVAN_BLOCK_FRAMES;
        const uint64_t left = gapless_frames > written_before ? gapless_frames - written_before : 0;
        count = ZOLVAN_BLOCK_FRAMES - first < left ? ZOLVAN_BLOCK_FRAMES - first : left;
      }
      result.frames += ZOLVAN_BLOCK_FRAMES;
      progress_add(console->progress, 0, ZOLVAN_BLOCK_FRAMES);
      const uint32_t samples = static_cast<uint32_t>(count) * static_cast<uint32_t>(channels);
      if (samples > 0 &&
          wave_write_samples(&output->writer, block.data() + first * static_cast<uint32_t>(channels), samples) !=
              samples) {
        result.write_errno = errno;
        error_printf(console, "Error writing to output file.\n");
        result.written = false;
        break;
      }
      blocks_begun += 1;
      show_progress(console, blocks_begun);
    }
    if (got < INPUT_PIECE_BYTES || !result.written) break;  // the end of the input, or a failure
  }
  int cut_short = 0;
  zolvan_decoder_finish(decoder, &cut_short);
  result.cut_short = cut_short != 0;
  return result;
}

// Why a stream header is refused (status from zolvan_decoder_create), naming
// the input.
std::string header_refusal(int status, const uint8_t* header, size_t header_size, const zolvan_stream_info& info,
                           const char* input_name) {
  if (status == ZOLVAN_ERROR_NOT_A_STREAM && header_size < 4)
    return string_printf("%s is no Zolvan stream: it holds only %zu bytes", input_name, header_size);
  if (status == ZOLVAN_ERROR_NOT_A_STREAM)
    return string_printf("%s is no Zolvan stream: it does not begin with ZV1", input_name);
  if (status == ZOLVAN_ERROR_WRONG_VERSION)
    return string_printf("%s has stream version %u; this program decodes version %d", input_name, header[3],
                         ZOLVAN_STREAM_VERSION);
  if (status == ZOLVAN_ERROR_UNSUPPORTED_CHANNELS)
    return string_printf("%s declares %d channels; 1 to %d can be decoded", input_name, info.channels,
                         ZOLVAN_MAX_CHANNELS);
  return "not enough memory for the working buffers";
}

// Decodes one stream of a run of several, printing nothing: the same checks
// and the same WAVE file as a run of that stream alone.
FileOutcome decode_one_file(const char* program, const ProgramOptions& options, const BatchFile& file,
                            FileProgress* progress) {
  FileOutcome outcome;
  const char* input_path = file.input.c_str();
  const char* output_path = file.output.c_str();
  FILE* input = std::fopen(input_path, "rb");
  if (!input) {
    outcome.text = string_printf("cannot open %s: %s", input_path, std::strerror(errno));
    return outcome;
  }
  uint8_t header[ZOLVAN_HEADER_BYTES] = {};
  const size_t header_size = stream_read(input, header, sizeof header);
  if (std::ferror(input)) {
    const int read_errno = errno;
    std::fclose(input);
    outcome.text = string_printf("cannot read %s: %s", input_path, std::strerror(read_errno));
    return outcome;
  }
  zolvan_stream_info info = {};
  int status = ZOLVAN_OK;
  zolvan_decoder* decoder = zolvan_decoder_create(header, header_size, &info, &status);
  const auto fail = [&](const std::string& reason) {
    zolvan_decoder_destroy(decoder);
    std::fclose(input);
    outcome.text = reason;
    return outcome;
  };
  if (decoder == nullptr) return fail(header_refusal(status, header, header_size, info, input_path));
  if (same_file(input_path, output_path))
    return fail(string_printf("writing %s would destroy the input before it is read", output_path));
  const ExistingOutput existing = examine_output(output_path);
  if (!options.force && !may_replace(existing, OutputKind::Wave))
    return fail(refusal_text(output_path, existing, OutputKind::Wave, "use --force to overwrite it"));
  const uint32_t channels = static_cast<uint32_t>(info.channels);
  WaveStatus open_status;
  errno = 0;
  WaveFile* output = wave_open_write(output_path, channels, info.sample_rate, &open_status);
  if (!output) return fail(string_printf("cannot create %s: %s", output_path, std::strerror(errno)));

  if (progress) {
    progress->total = regular_file_size(input);
    progress->done = header_size;
    progress->sample_rate = info.sample_rate;
  }
  // The stream's console text (failed blocks) is not shown: its result
  // line is.
  char* discarded = nullptr;
  size_t discarded_size = 0;
  Console quiet;
  quiet.quiet = true;
  quiet.program = program;
  quiet.progress = progress;
  quiet.text = open_memstream(&discarded, &discarded_size);
  if (!quiet.text) {
    wave_close(output);
    remove_partial_output(output_path);
    return fail(string_printf("cannot decode %s: %s", input_path, std::strerror(errno)));
  }
  const bool count_known = info.sample_count != UNKNOWN_SAMPLE_COUNT;
  const uint64_t source_frames = count_known ? info.sample_count / channels : UINT64_MAX;
  const DecodeResult result =
      decode_stream(&quiet, input, decoder, info.channels, output, options.gapless, source_frames);
  std::fclose(quiet.text);
  std::free(discarded);
  errno = 0;
  const WaveStatus close_status = wave_close(output);
  const int close_errno = errno;
  if (!result.written)
    return fail(string_printf("writing %s failed: %s", output_path, std::strerror(result.write_errno)));
  if (close_status != WaveStatus::Ok)
    return fail(string_printf("finishing %s failed: %s", output_path, std::strerror(close_errno)));
  // The WAVE file of the blocks decoded before a read error stays, as in a
  // run of this file alone, but the file counts as failed.
  if (result.read_errno != 0)
    return fail(string_printf("reading %s failed: %s", input_path, std::strerror(result.read_errno)));
  const uint64_t after_delay = result.frames > DELAY_FRAMES ? result.frames - DELAY_FRAMES : 0;
  const uint64_t written = options.gapless ? std::min(after_delay, source_frames) : result.frames;
  const double seconds = info.sample_rate > 0 ? static_cast<double>(written) / info.sample_rate : 0;
  zolvan_decoder_destroy(decoder);
  std::fclose(input);
  outcome.ok = true;
  outcome.text = file.input + " -> " + file.output + ": " + format_duration(seconds);
  return outcome;
}

// zolvandec -m and --output-dir: every file name is an input.
int decode_many(Console* console, const ProgramOptions& options, unsigned jobs) {
  const BatchWords words = {"files", "decoded", "failed"};
  return run_many(console, options, ".wav", "Zolvan (SV1) decoder by Merrow\n", jobs, words,
                  [&](const BatchFile& file, FileProgress* progress) {
                    return decode_one_file(console->program, options, file, progress);
                  });
}

}  // namespace

int decoder_run(int argc, char** argv) {
  const char* name = program_name(argc > 0 && argv[0] ? argv[0] : "zolvandec");
  const ClosedDescriptors was_closed = protect_process();
  Console console;
  console.program = name;
  console.end_dots_on_terminal = true;
  install_out_of_memory_handler(&console);

  ProgramOptions options;
  const int early_status = start_run(argc, argv, DECODER_OPTIONS, HELP_TEXT, &console, &options);
  if (early_status >= 0) return early_status;
  unsigned jobs = 1;
  if (!parse_jobs(options.jobs, &jobs)) {
    reason_printf(&console, "jobs '%s' is not a whole number from 1 to %u", options.jobs, MAX_JOBS);
    return 1;
  }
  if (options.test) return check_streams(&console, options, jobs);
  if (options.many || options.output_dir) return decode_many(&console, options, jobs);
  std::string overwrite_hint;
  if (!check_plain_file_names(&console, options, &overwrite_hint)) return 1;

  const RunFiles files = run_files(options, ".wav", &console);
  const auto& [has_input, input_path, input_is_stdin, input_name, output_path, output_is_stdout] = files;
  const char* output_name = output_is_stdout ? "standard output" : output_path.c_str();

  console_printf(&console, "Zolvan (SV1) decoder by Merrow\n");
  if (!has_input) {
    error_printf(&console, "\nUsage : %s <file> [outfile]", name);
    error_printf(&console, "\n        Processes file.\n");
    reason_printf(&console, "no input file named; see '%s --help'", name);
    return 1;
  }

  errno = EBADF;  // a standard input that was closed
  FILE* input = input_is_stdin ? (was_closed.input ? nullptr : stdin) : std::fopen(input_path, "rb");
  if (!input) {
    const int open_errno = errno;
    refuse_input(&console, nullptr, input_path);
    reason_printf(&console, "cannot open %s: %s", input_path, std::strerror(open_errno));
    return 1;
  }

  // A file shorter than the magic and version is no stream; header fields
  // cut off by the end of the file read as zeros.
  uint8_t header[ZOLVAN_HEADER_BYTES] = {};
  const size_t header_size = stream_read(input, header, sizeof header);
  if (std::ferror(input)) {
    const int read_errno = errno;
    refuse_input(&console, input, input_path);
    reason_printf(&console, "cannot read %s: %s", input_name, std::strerror(read_errno));
    return 1;
  }
  zolvan_stream_info info = {};
  int status = ZOLVAN_OK;
  zolvan_decoder* decoder = zolvan_decoder_create(header, header_size, &info, &status);
  if (status == ZOLVAN_ERROR_NOT_A_STREAM) {
    refuse_input(&console, input, input_path);
    reason_printf(&console, "%s", header_refusal(status, header, header_size, info, input_name).c_str());
    return 1;
  }
  if (status == ZOLVAN_ERROR_WRONG_VERSION) {
    error_printf(&console, "Error : Wrong streamversion.\n");
    reason_printf(&console, "%s", header_refusal(status, header, header_size, info, input_name).c_str());
    if (input != stdin) std::fclose(input);
    return 1;
  }
  console_printf(&console, "--------------------------------------\n");
  console_printf(&console, "Sample Rate : %u\n", info.sample_rate);
  if (info.sample_count != UNKNOWN_SAMPLE_COUNT) console_printf(&console, "Samples     : %u\n", info.sample_count);
  else console_printf(&console, "Samples     : unknown\n");
  console_printf(&console, "Channels    : %u\n", static_cast<unsigned>(info.channels));
  // Per-channel state exists for 1 to 8 channels; a stream outside that
  // range cannot be decoded.
  if (status == ZOLVAN_ERROR_UNSUPPORTED_CHANNELS) {
    refuse_input(&console, input, input_path);
    reason_printf(&console, "%s", header_refusal(status, header, header_size, info, input_name).c_str());
    return 1;
  }
  // A WAVE file of 0 Hz is never written.
  if (decoder != nullptr && info.sample_rate == 0) {
    refuse_input(&console, input, input_path);
    reason_printf(&console, "%s declares a sample rate of 0 Hz; a WAVE file needs one", input_name);
    zolvan_decoder_destroy(decoder);
    return 1;
  }
  if (decoder == nullptr) {
    // Only a failed allocation is left, which the handler normally ends.
    error_printf(&console, "Error : Out of memory.\n");
    if (input != stdin) std::fclose(input);
    return 1;
  }
  const int channels = info.channels;

  // Creating the output would truncate the stream before it is read; on
  // standard output, the stream would be overwritten while it is read.
  if (output_is_stdout ? same_open_file(fileno(input), STDOUT_FILENO) : same_file(input_path, output_path.c_str())) {
    error_printf(&console, "Error : Output file %s is the input file.\n", output_path.c_str());
    reason_printf(&console, "writing %s would destroy the input before it is read", output_path.c_str());
    zolvan_decoder_destroy(decoder);
    if (input != stdin) std::fclose(input);
    return 1;
  }
  // Anything but a WAVE file in the output's place may be a file to keep.
  const ExistingOutput existing = output_is_stdout ? ExistingOutput{} : examine_output(output_path.c_str());
  if (!options.force && !may_replace(existing, OutputKind::Wave)) {
    const std::string refusal = refusal_text(output_path.c_str(), existing, OutputKind::Wave, overwrite_hint);
    reason_printf(&console, "%s", refusal.c_str());
    zolvan_decoder_destroy(decoder);
    if (input != stdin) std::fclose(input);
    return 1;
  }
  // On standard output the WAVE header is the one streaming writers use
  // when the output cannot be rewritten (a pipe).
  WaveStatus open_status = WaveStatus::CannotCreate;
  errno = EBADF;  // a standard output that was closed
  WaveFile* output = nullptr;
  if (!output_is_stdout) {
    errno = 0;
    output = wave_open_write(output_path.c_str(), static_cast<uint32_t>(channels), info.sample_rate, &open_status);
  } else if (!was_closed.output) {
    errno = 0;
    output = wave_open_write_stream(stdout, static_cast<uint32_t>(channels), info.sample_rate, &open_status);
  }
  if (!output) {
    const int open_errno = errno;
    error_printf(&console, "%s\n", wave_status_text(open_status));
    reason_printf(&console, "cannot create %s: %s", output_name, std::strerror(open_errno));
    zolvan_decoder_destroy(decoder);
    if (input != stdin) std::fclose(input);
    return 1;
  }
  console_printf(&console, "Decoding...\n");

  const bool count_known = info.sample_count != UNKNOWN_SAMPLE_COUNT;
  const uint64_t source_frames = count_known ? info.sample_count / static_cast<uint32_t>(channels) : UINT64_MAX;
  std::unique_ptr<ProgressLine> progress_line;
  if (options.progress) {
    progress_line = std::make_unique<ProgressLine>(stderr, 1);
    console.progress = progress_line->file(0);
    console.progress->total = regular_file_size(input);
    console.progress->length_unknown = console.progress->total == 0;
    console.progress->done = header_size;
    console.progress->sample_rate = info.sample_rate;
  }
  const DecodeResult result =
      decode_stream(&console, input, decoder, channels, output, options.gapless, source_frames);
  const bool read_failed = result.written && result.read_errno != 0;
  bool failed = !result.written || read_failed;
  zolvan_decoder_destroy(decoder);
  if (progress_line) {
    console.progress->finished = result.written;
    progress_line->finish();
  }
  end_progress(&console);
  if (!result.written) {
    reason_printf(&console, "writing %s failed: %s", output_name, std::strerror(result.write_errno));
  } else if (read_failed) {
    // What was decoded before stays, as after a failed write.
    error_printf(&console, "Error reading input file.\n");
    reason_printf(&console, "reading %s failed: %s", input_name, std::strerror(result.read_errno));
  }
  errno = 0;
  const WaveStatus close_status = wave_close(output);
  // After a failed write the one message has been given.
  if (close_status != WaveStatus::Ok && result.written) {
    const int close_errno = errno;
    error_printf(&console, "%s\n", wave_status_text(close_status));
    reason_printf(&console, "finishing %s failed: %s", output_name, std::strerror(close_errno));
  }
  if (close_status != WaveStatus::Ok) failed = true;
  // Decoding gives the source one block late; a stream coded without
  // --gapless lacks the source's last block.
  const uint64_t after_delay = result.frames > DELAY_FRAMES ? result.frames - DELAY_FRAMES : 0;
  if (failed) {
    // Reported above; what is missing is no news.
  } else if (!count_known && result.cut_short) {
    reason_printf(&console, "%s is cut short: its last block is incomplete and was dropped", input_name);
  } else if (!count_known && options.gapless) {
    reason_printf(&console,
                  "note: %s records no length (coded from a pipe of unknown length into a pipe, or from more "
                  "samples than a header counts): the output ends at a whole block, up to %u samples per channel "
                  "after the source's end",
                  input_name, ZOLVAN_BLOCK_FRAMES - 1);
  } else if (count_known && after_delay < source_frames) {
    reason_printf(&console,
                  "the last %llu of the source's %llu samples per channel are missing (the stream was coded "
                  "without --gapless, or is cut short)",
                  static_cast<unsigned long long>(source_frames - after_delay),
                  static_cast<unsigned long long>(source_frames));
  }
  if (input != stdin) std::fclose(input);
  return failed ? 1 : 0;
}
