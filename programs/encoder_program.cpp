// The zolvan program: command line, console text, output file and
// statistics. It reads the WAVE input block by block and codes each block
// through libzolvan's encoder (zolvan.h), as any user of the library would.
#include "programs/encoder_program.h"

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

#include "common/wave_file.h"
#include "programs/batch.h"
#include "programs/options.h"
#include "programs/output_guard.h"
#include "programs/program_support.h"
#include "programs/progress.h"
#include "programs/shell_quote.h"
#include "zolvan.h"

namespace {

const OptionEntry ENCODER_OPTIONS[] = {
    {'b', "bitrate", nullptr, &ProgramOptions::bitrate, "KBPS",
     "average rate of the whole stream in kbit/s,\n"
     "counting the real channels (0.3125 to 8 kbit/s\n"
     "per channel per kHz: 28 to 705 stereo at 44.1 kHz);\n"
     "without it, about 64 kbit/s per channel at 44.1 kHz"},
    {'\0', "extensible", &ProgramOptions::extensible, nullptr, nullptr,
     "accept WAVE_FORMAT_EXTENSIBLE files (integer PCM\n"
     "or float, 1 to 8 channels, in the file's order)"},
    {'f', "force", &ProgramOptions::force, nullptr, nullptr,
     "overwrite an output file that holds something\n"
     "other than a Zolvan stream"},
    {'\0', "gapless", &ProgramOptions::gapless, nullptr, nullptr,
     "code one more block after the input's last, so\n"
     "that every input sample comes out of the decoder\n"
     "(zolvandec --gapless then gives exactly the\n"
     "input's length)"},
    {'h', "help", &ProgramOptions::help, nullptr, nullptr, "show this help and exit"},
    {'j', "jobs", nullptr, &ProgramOptions::jobs, "N",
     "with -m or --output-dir: code N files at once\n"
     "(1 to 256; without it, one per core)"},
    {'m', "multiple", &ProgramOptions::many, nullptr, nullptr,
     "every file name is an input: code each file into\n"
     "its own stream (named file.zlv), one result line\n"
     "per file and a summary"},
    {'\0', "output-dir", nullptr, &ProgramOptions::output_dir, "DIR",
     "as -m, with each stream in the folder DIR"},
    {'\0', "progress", &ProgramOptions::progress, nullptr, nullptr,
     "show a progress line on standard error (percent,\n"
     "audio time, speed, time left) instead of the dots"},
    {'\0', "quality", nullptr, &ProgramOptions::quality, "Q",
     "with --tuned: constant quality instead of a\n"
     "rate, 0 (most noise) to 10 (least); 5 is about\n"
     "128 kbit/s for stereo music at 44.1 kHz"},
    {'q', "quiet", &ProgramOptions::quiet, nullptr, nullptr,
     "print no banner, description, progress or\n"
     "statistics (errors are still shown)"},
    {'\0', "tuned", &ProgramOptions::tuned, nullptr, nullptr,
     "code with the tuned strategy: the same stream\n"
     "format, better sound at the same rate"},
    {'V', "version", &ProgramOptions::version, nullptr, nullptr,
     "show the program's and the stream's version and\nexit"},
};

const char* const HELP_TEXT =
    "Encodes a WAVE file into a Zolvan stream.\n"
    "\n"
    "The stream goes to outfile, or to file with \".zlv\" appended. A file\n"
    "named \"-\" is standard input, an outfile named \"-\" standard output; the\n"
    "output of standard input is standard output unless outfile is given.\n"
    "While the stream goes to standard output, the console text goes to\n"
    "standard error. An existing outfile that is not empty and holds no\n"
    "Zolvan stream is not overwritten without --force.\n"
    "\n"
    "With -m or --output-dir every file name is an input, and each file is\n"
    "coded into its own stream.\n"
    "\n"
    "Options (before or after the file names; \"--\" ends them):\n";

// A header sample count that says "unknown": the count of an input read to
// its end through a pipe, for an output that cannot be rewritten.
constexpr uint32_t UNKNOWN_SAMPLE_COUNT = 0xFFFFFFFF;

struct EncodeSettings {
  int kbps = 0;          // 0: the built-in rate
  double quality = -1;  // the tuned strategy's constant quality; below 0: none
  bool gapless = false;
  bool tuned = false;
  uint32_t header_samples = 0;  // the sample count the header declares first
  bool rewrite_count = false;   // rewrite the header with the count actually read
};

struct EncodeResult {
  uint64_t record_bytes = 0;  // the records with their lengths (not the header)
  uint64_t samples_read = 0;  // samples delivered by the input, over all channels
  uint64_t last_block_frames = 0;  // frames of the input's last block (0 when none)
  bool write_failed = false;
  int write_errno = 0;  // the system's reason for a failed write
  int read_errno = 0;   // the system's reason for a failed read (0: the input ended)
  bool count_unknown = false;  // the header says the length is unknown
};

// Writes the 13 header bytes for sample_count at byte `offset` of output
// and returns to its end; false when that fails.
bool rewrite_header(FILE* output, off_t offset, int channels, uint32_t sample_rate, uint32_t sample_count) {
  zolvan_encoder* encoder = zolvan_encoder_create(channels, sample_rate, sample_count, nullptr);
  if (encoder == nullptr) return false;
  uint8_t header[ZOLVAN_HEADER_BYTES];
  zolvan_encoder_header(encoder, header);
  zolvan_encoder_destroy(encoder);
  return std::fflush(output) == 0 && fseeko(output, offset, SEEK_SET) == 0 &&
         std::fwrite(header, 1, sizeof header, output) == sizeof header && std::fflush(output) == 0 &&
         fseeko(output, 0, SEEK_END) == 0;
}

// Writes the header, then codes the input block by block: every read of
// channels x 1024 samples that delivers any gives one block, and a short
// read is the last. With gapless, one block of silence follows, so that
// the decoder's one block of delay leaves no input sample behind. Every
// write and read is checked: once one fails, nothing more is written and
// coding stops before the next block, so the stream is never silently cut.
// A count read past 32 bits is rewritten as unknown.
EncodeResult encode_stream(Console* console, WaveFile* wave, FILE* output, const EncodeSettings& settings) {
  EncodeResult result;
  const uint32_t channels = wave->channels;
  zolvan_encoder* encoder =
      zolvan_encoder_create(static_cast<int>(channels), wave->sample_rate, settings.header_samples, nullptr);
  // A chosen rate was checked against the stream's range before.
  if (encoder == nullptr || (settings.tuned && zolvan_encoder_set_tuned(encoder, 1) != ZOLVAN_OK) ||
      (settings.kbps != 0 && zolvan_encoder_set_bitrate(encoder, settings.kbps) != ZOLVAN_OK) ||
      (settings.quality >= 0 && zolvan_encoder_set_quality(encoder, settings.quality) != ZOLVAN_OK)) {
    zolvan_encoder_destroy(encoder);
    result.write_failed = true;
    return result;
  }
  const off_t header_offset = settings.rewrite_count ? ftello(output) : 0;
  bool ok = true;
  const auto write = [&](const uint8_t* bytes, size_t count) {
    if (ok && count > 0 && std::fwrite(bytes, 1, count, output) != count) {
      ok = false;
      result.write_errno = errno;
    }
  };

  uint8_t header[ZOLVAN_HEADER_BYTES];
  zolvan_encoder_header(encoder, header);
  // The magic and the version go out as one 4-byte unit, then the fields.
  write(header, 4);
  write(header + 4, ZOLVAN_HEADER_BYTES - 4);

  const uint32_t block_samples = channels * ZOLVAN_BLOCK_FRAMES;
  std::vector<int16_t> samples(block_samples);
  std::vector<uint8_t> records(ZOLVAN_BLOCK_MAX_BYTES);
  uint32_t block = 0;
  // Codes the next block of the input or, with gapless_end, finishes the
  // stream with the gapless block.
  const auto code_block = [&](size_t frames, bool gapless_end) {
    block += 1;
    show_progress(console, block);
    size_t size = 0;
    const uint8_t* bytes = records.data();
    const int status =
        gapless_end ? zolvan_encoder_finish(encoder, 1, &bytes, &size)
                    : zolvan_encoder_code_block(encoder, samples.data(), frames, records.data(), records.size(), &size);
    if (status != ZOLVAN_OK) {
      ok = false;  // not reached: the arguments are always valid
      return;
    }
    show_clamped_differences(console, zolvan_encoder_clamped_differences(encoder));
    write(bytes, size);
    result.record_bytes += size;
  };
  while (ok) {
    const uint32_t n = wave_read_samples(&wave->reader, samples.data(), block_samples);
    result.read_errno = wave_read_error(wave);
    if (result.read_errno != 0) break;  // the partial block is no end of the input
    if (n == 0) break;
    result.samples_read += n;
    progress_add(console->progress, n, n / channels);
    result.last_block_frames = n / channels;
    code_block(n / channels, false);
    if (n != block_samples) break;
  }
  if (settings.gapless && ok && result.read_errno == 0) code_block(0, true);
  zolvan_encoder_destroy(encoder);
  // A count past 32 bits cannot be recorded: it becomes "unknown".
  const uint32_t final_count =
      result.samples_read > UINT32_MAX ? UNKNOWN_SAMPLE_COUNT : static_cast<uint32_t>(result.samples_read);
  result.count_unknown = settings.rewrite_count ? final_count == UNKNOWN_SAMPLE_COUNT
                                                : settings.header_samples == UNKNOWN_SAMPLE_COUNT;
  if (ok && result.read_errno == 0 && settings.rewrite_count && final_count != settings.header_samples) {
    if (!rewrite_header(output, header_offset, static_cast<int>(channels), wave->sample_rate, final_count)) {
      ok = false;
      result.write_errno = errno;
    }
  }
  result.write_failed = !ok;
  return result;
}

// A bit rate as typed: decimal digits only, at most 9 of them.
bool parse_kbps(const char* text, int* kbps) {
  const size_t length = std::strlen(text);
  if (length == 0 || length > 9 || std::strspn(text, "0123456789") != length) return false;
  *kbps = std::atoi(text);
  return true;
}

// Why an input cannot be coded, naming it, with a command that codes it
// where one exists. options are those of the run.
std::string input_refusal(const char* program, const ProgramOptions& options, const char* input_path,
                          const std::string& output_path, const WaveRefusal& why) {
  const bool from_stdin = std::strcmp(input_path, "-") == 0;
  const char* name = from_stdin ? "standard input" : input_path;
  ProgramOptions plain = options;  // the options of a run of this one file
  plain.many = false;
  plain.output_dir = nullptr;
  plain.jobs = nullptr;
  // This run's command, reading standard input.
  const std::string rerun = shell_command(program, option_words(plain), {"-", output_path});
  if (why.reason == WaveReason::ExtensibleNotEnabled && from_stdin) {
    return string_printf(
        "%s: %s; use --extensible to accept it, or convert it in the pipe: ... | sox -t wav - -t wavpcm - | %s", name,
        why.text, rerun.c_str());
  }
  if (why.reason == WaveReason::ExtensibleNotEnabled) {
    return string_printf("%s: %s; use --extensible to accept it, or convert it with: sox %s -t wavpcm plain.wav", name,
                         why.text, shell_quote_path(input_path).c_str());
  }
  if (why.reason == WaveReason::UnknownSize) {
    return string_printf("%s: %s; read it as standard input to take it to its end: %s < %s", name, why.text,
                         rerun.c_str(), shell_quote_path(input_path).c_str());
  }
  return string_printf("%s: %s", name, why.text);
}

// The reason a chosen bit rate does not suit a file, or "" when it does.
std::string bitrate_refusal(int kbps, const WaveFile* wave) {
  int min_kbps = 0;
  int max_kbps = 0;
  if (zolvan_bitrate_range(static_cast<int>(wave->channels), wave->sample_rate, &min_kbps, &max_kbps) == ZOLVAN_OK &&
      kbps >= min_kbps && kbps <= max_kbps)
    return std::string();
  return string_printf("bit rate %d kbit/s is outside %d to %d kbit/s for %u channels at %u Hz", kbps, min_kbps,
                       max_kbps, wave->channels, wave->sample_rate);
}

// Codes one file of a run of several, printing nothing: the same checks and
// the same stream as a run of that file alone.
FileOutcome encode_one_file(const char* program, const ProgramOptions& options, int kbps, double quality,
                            const BatchFile& file, FileProgress* progress) {
  FileOutcome outcome;
  const char* input = file.input.c_str();
  const char* output = file.output.c_str();
  WaveReadOptions read_options;
  read_options.extensible = options.extensible;
  read_options.max_channels = ZOLVAN_MAX_CHANNELS;
  WaveStatus open_status;
  WaveRefusal why;
  WaveFile* wave = wave_open_read(input, read_options, &open_status, &why);
  if (!wave) {
    outcome.text = input_refusal(program, options, input, file.output, why);
    return outcome;
  }
  const auto fail = [&](const std::string& reason) {
    wave_close(wave);
    outcome.text = reason;
    return outcome;
  };
  if (options.bitrate) {
    const std::string refusal = bitrate_refusal(kbps, wave);
    if (!refusal.empty()) return fail(file.input + ": " + refusal);
  }
  if (same_file(input, output))
    return fail(string_printf("writing %s would destroy the input before it is read", output));
  const ExistingOutput existing = examine_output(output);
  if (!options.force && !may_replace(existing, OutputKind::Stream))
    return fail(refusal_text(output, existing, OutputKind::Stream, "use --force to overwrite it"));
  FILE* output_file = std::fopen(output, "wb");
  if (!output_file) return fail(string_printf("cannot create %s: %s", output, std::strerror(errno)));

  if (progress) {
    progress->total = wave->total_samples;
    progress->sample_rate = wave->sample_rate;
  }
  // The file's console text (clamped differences) is not shown: its result
  // line is.
  char* discarded = nullptr;
  size_t discarded_size = 0;
  Console quiet;
  quiet.quiet = true;
  quiet.program = program;
  quiet.progress = progress;
  quiet.text = open_memstream(&discarded, &discarded_size);
  if (!quiet.text) {
    std::fclose(output_file);
    remove_partial_output(output);
    return fail(string_printf("cannot code %s: %s", input, std::strerror(errno)));
  }
  EncodeSettings settings;
  settings.kbps = kbps;
  settings.quality = quality;
  settings.gapless = options.gapless;
  settings.tuned = options.tuned;
  settings.header_samples = wave->total_samples;
  const EncodeResult result = encode_stream(&quiet, wave, output_file, settings);
  std::fclose(quiet.text);
  std::free(discarded);
  const bool closed = std::fclose(output_file) == 0;
  const int close_errno = errno;
  if (result.write_failed || !closed) {
    remove_partial_output(output);
    return fail(string_printf("writing %s failed: %s", output,
                              std::strerror(result.write_failed ? result.write_errno : close_errno)));
  }
  // A read error is no end of the input: the stream would be short.
  if (result.read_errno != 0) {
    remove_partial_output(output);
    return fail(string_printf("reading %s failed: %s", input, std::strerror(result.read_errno)));
  }
  const double seconds =
      wave->sample_rate > 0 ? static_cast<double>(result.samples_read / wave->channels) / wave->sample_rate : 0;
  outcome.ok = true;
  outcome.text = file.input + " -> " + file.output + ": " + format_duration(seconds);
  if (seconds >= 1) {
    outcome.text += string_printf(", %llu kbps",
                                  static_cast<unsigned long long>(result.record_bytes * 8.0 / seconds / 1000));
  }
  wave_close(wave);
  return outcome;
}

// zolvan -m and --output-dir: every file name is an input.
int encode_many(Console* console, const ProgramOptions& options, int kbps, double quality, unsigned jobs) {
  const BatchWords words = {"files", "coded", "failed"};
  return run_many(console, options, ".zlv", "Zolvan (SV1) encoder by Merrow\n", jobs, words,
                  [&](const BatchFile& file, FileProgress* progress) {
                    return encode_one_file(console->program, options, kbps, quality, file, progress);
                  });
}

// A quality as typed: a decimal number from 0 to 10 (digits, at most one
// point).
bool parse_quality(const char* text, double* quality) {
  const size_t length = std::strlen(text);
  const size_t digits = std::strspn(text, "0123456789.");
  if (length == 0 || length > 9 || digits != length || std::count(text, text + length, '.') > 1 ||
      std::strcmp(text, ".") == 0) {
    return false;
  }
  *quality = std::strtod(text, nullptr);
  return *quality <= 10.0;
}

}  // namespace

void show_clamped_differences(Console* console, int count) {
  for (int i = 0; i < count; ++i) error_printf(console, " SCFdiff exceedded! ");
}

std::string statistics_line(uint64_t total_samples, uint32_t channels, uint32_t sample_rate,
                            uint32_t bits_per_sample, uint64_t output_bytes) {
  if (sample_rate == 0 || channels == 0) return std::string();  // no duration to divide by
  const uint64_t seconds = (total_samples / channels) / sample_rate;
  if (seconds == 0) return std::string();
  // In 64 bits, so that inputs past 4 GiB and outputs past 2 GiB give their
  // true figures.
  const uint64_t input_bytes = (bits_per_sample / 8) * total_samples;
  const double ratio = static_cast<double>(input_bytes) / static_cast<double>(output_bytes + 1);
  const uint64_t kbps = (output_bytes * 8 / seconds) / 1000;
  char line[160];
  std::snprintf(line, sizeof line, "\nInput size: %llu Output size: %llu Ratio: %.1f to 1 Datarate: %llu kbps\n",
                static_cast<unsigned long long>(input_bytes), static_cast<unsigned long long>(output_bytes), ratio,
                static_cast<unsigned long long>(kbps));
  return std::string(line);
}

int encoder_run(int argc, char** argv) {
  const char* name = program_name(argc > 0 && argv[0] ? argv[0] : "zolvan");
  const ClosedDescriptors was_closed = protect_process();
  Console console;
  console.program = name;
  install_out_of_memory_handler(&console);

  ProgramOptions options;
  const int early_status = start_run(argc, argv, ENCODER_OPTIONS, HELP_TEXT, &console, &options);
  if (early_status >= 0) return early_status;
  int kbps = 0;
  if (options.bitrate && !parse_kbps(options.bitrate, &kbps)) {
    reason_printf(&console, "bit rate '%s' is not a whole number of kbit/s", options.bitrate);
    return 1;
  }
  double quality = -1;
  if (options.quality) {
    if (!parse_quality(options.quality, &quality)) {
      reason_printf(&console, "quality '%s' is not a number from 0 to 10", options.quality);
      return 1;
    }
    if (!options.tuned || options.bitrate) {
      reason_printf(&console, "--quality needs --tuned and no bit rate: it replaces the rate target");
      return 1;
    }
  }
  unsigned jobs = 1;
  if (!parse_jobs(options.jobs, &jobs)) {
    reason_printf(&console, "jobs '%s' is not a whole number from 1 to %u", options.jobs, MAX_JOBS);
    return 1;
  }
  if (options.many || options.output_dir) return encode_many(&console, options, kbps, quality, jobs);
  std::string overwrite_hint;
  if (!check_plain_file_names(&console, options, &overwrite_hint)) return 1;

  const RunFiles files = run_files(options, ".zlv", &console);
  const auto& [has_input, input_path, input_is_stdin, input_name, output_path, output_is_stdout] = files;
  const char* output_name = output_is_stdout ? "standard output" : output_path.c_str();

  console_printf(&console, "Zolvan (SV1) encoder by Merrow\n");
  if (!has_input) {
    error_printf(&console, "\nUsage : %s <file> [outfile]", name);
    error_printf(&console, "\n        Processes file.\n");
    reason_printf(&console, "no input file named; see '%s --help'", name);
    return 1;
  }

  // Per-channel state exists for 1 to 8 channels only. Standard input is
  // read without seeking, and a size left unknown by a streaming writer
  // means "to the end of the input".
  WaveReadOptions read_options;
  read_options.extensible = options.extensible;
  read_options.sizes_may_be_unknown = input_is_stdin;
  read_options.max_channels = ZOLVAN_MAX_CHANNELS;
  WaveStatus open_status = WaveStatus::CannotOpen;
  WaveRefusal why;
  WaveFile* wave = nullptr;
  if (input_is_stdin && was_closed.input) {
    std::snprintf(why.text, sizeof why.text, "cannot read: it is closed");
  } else {
    wave = input_is_stdin ? wave_open_read_stream(stdin, read_options, &open_status, &why)
                          : wave_open_read(input_path, read_options, &open_status, &why);
  }
  if (!wave) error_printf(&console, "%s\n", wave_status_text(open_status));
  console_printf(&console, "------------------------------------------\n");
  if (!wave) {
    error_printf(&console, "Error : Not able to open input file %s.\n", input_path);
    // The hint's command writes where this run would have written.
    const std::string shown_output = options.files.size() > 1 ? options.files[1] : output_path;
    reason_printf(&console, "%s", input_refusal(name, options, input_path, shown_output, why).c_str());
    return 1;
  }
  console_printf(&console, "Sample Rate : %u\n", wave->sample_rate);
  if (wave->length_known) console_printf(&console, "Samples     : %u\n", wave->total_samples);
  else console_printf(&console, "Samples     : unknown\n");
  console_printf(&console, "Channels    : %u\n", wave->channels);
  console_printf(&console, "Bit Width   : %u\n", wave->bits_per_sample);

  if (options.bitrate) {
    const std::string refusal = bitrate_refusal(kbps, wave);
    if (!refusal.empty()) {
      reason_printf(&console, "%s", refusal.c_str());
      wave_close(wave);
      return 1;
    }
  }
  // Creating the output would truncate the input before it is read; on
  // standard output, the input would be overwritten while it is read.
  if (output_is_stdout ? same_open_file(fileno(wave->file), STDOUT_FILENO)
                       : same_file(input_path, output_path.c_str())) {
    error_printf(&console, "Error : Output file %s is the input file.\n", output_path.c_str());
    reason_printf(&console, "writing %s would destroy the input before it is read", output_path.c_str());
    wave_close(wave);
    return 1;
  }
  // Anything but a stream in the output's place may be an original.
  const ExistingOutput existing = output_is_stdout ? ExistingOutput{} : examine_output(output_path.c_str());
  if (!options.force && !may_replace(existing, OutputKind::Stream)) {
    const std::string refusal = refusal_text(output_path.c_str(), existing, OutputKind::Stream, overwrite_hint);
    reason_printf(&console, "%s", refusal.c_str());
    wave_close(wave);
    return 1;
  }
  errno = EBADF;  // a standard output that was closed
  FILE* output_file =
      output_is_stdout ? (was_closed.output ? nullptr : stdout) : std::fopen(output_path.c_str(), "wb");
  if (!output_file) {
    reason_printf(&console, "cannot create %s: %s", output_name, std::strerror(errno));
    wave_close(wave);
    return 1;
  }
  console_printf(&console, "Encoding...\n");

  // The header records the input's sample count. From standard input the
  // count read replaces the declared one where the output can be
  // rewritten; where it cannot, an unknown length stays unknown.
  EncodeSettings settings;
  settings.kbps = kbps;
  settings.quality = quality;
  settings.gapless = options.gapless;
  settings.tuned = options.tuned;
  settings.header_samples = wave->total_samples;
  if (input_is_stdin) {
    settings.rewrite_count = can_seek_back(output_file);
    if (!wave->length_known && !settings.rewrite_count) settings.header_samples = UNKNOWN_SAMPLE_COUNT;
  }
  std::unique_ptr<ProgressLine> progress_line;
  if (options.progress) {
    progress_line = std::make_unique<ProgressLine>(stderr, 1);
    console.progress = progress_line->file(0);
    console.progress->total = wave->total_samples;
    console.progress->length_unknown = !wave->length_known;
    console.progress->sample_rate = wave->sample_rate;
  }
  const EncodeResult result = encode_stream(&console, wave, output_file, settings);
  if (progress_line) {
    console.progress->finished = !result.write_failed;
    progress_line->finish();
  }

  int close_errno = 0;
  const bool closed = output_is_stdout ? std::fflush(stdout) == 0 : std::fclose(output_file) == 0;
  if (!closed) close_errno = errno;
  // A failed read leaves a stream as short as a failed write does.
  const bool read_failed = result.read_errno != 0 && !result.write_failed;
  if (result.write_failed || !closed || read_failed) {
    if (read_failed) {
      error_printf(&console, "Error reading input file.\n");
      reason_printf(&console, "reading %s failed: %s", input_name, std::strerror(result.read_errno));
    } else {
      error_printf(&console, "Error writing to output file.\n");
      reason_printf(&console, "writing %s failed: %s", output_name,
                    std::strerror(result.write_failed ? result.write_errno : close_errno));
    }
    if (!output_is_stdout) remove_partial_output(output_path.c_str());
    wave_close(wave);
    return 1;
  }
  const uint64_t frames_read = result.samples_read / wave->channels;
  if (result.samples_read > UINT32_MAX) {
    reason_printf(&console,
                  "note: %s held %llu samples, more than a stream header can count (%u): the header says the "
                  "length is unknown, and zolvandec --gapless ends at the last whole block",
                  input_name, static_cast<unsigned long long>(result.samples_read), UINT32_MAX - 1);
  } else if (result.count_unknown && options.gapless && result.last_block_frames % ZOLVAN_BLOCK_FRAMES != 0) {
    // The header went out first, before the length was known, and cannot
    // be rewritten; no record can carry the length either.
    reason_printf(&console,
                  "note: the stream records no length (%s declared none and %s cannot be rewritten): zolvandec "
                  "--gapless will give %llu samples per channel of silence after the source's %llu",
                  input_name, output_name,
                  static_cast<unsigned long long>(ZOLVAN_BLOCK_FRAMES - result.last_block_frames),
                  static_cast<unsigned long long>(frames_read));
  }
  // For standard input the statistics count what was read.
  const uint64_t total_samples = input_is_stdin ? result.samples_read : wave->total_samples;
  console_printf(&console, "%s",
                 statistics_line(total_samples, wave->channels, wave->sample_rate, wave->bits_per_sample,
                                 result.record_bytes)
                     .c_str());
  wave_close(wave);
  return 0;
}
