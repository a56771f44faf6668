// The zolvan program: command line, console text, output file and the
// statistics line; the stream encoder does the coding.
#pragma once

#include <cstdint>
#include <string>

#include "encoder/stream_encoder.h"

// Runs the whole encoder program; returns its exit status.
int encoder_run(int argc, char** argv);

// The closing statistics line (with its leading and trailing newline), or an
// empty string when the input lasts less than one second or has no sample
// rate.
std::string statistics_line(uint32_t total_samples, uint32_t channels, uint32_t sample_rate,
                            uint32_t bits_per_sample, uint32_t output_bytes);

// The hooks through which the program shows the stream encoder's events on
// standard output: "." before every 40th block, and " SCFdiff exceedded! "
// for every scalefactor difference that had to be clamped.
StreamEncodeEvents encoder_console_events();
