// The zolvan program: command line, console text, output file and the
// statistics line; libzolvan's encoder does the coding.
#pragma once

#include <cstdint>
#include <string>

#include "programs/program_support.h"

// Runs the whole encoder program; returns its exit status.
int encoder_run(int argc, char** argv);

// The closing statistics line (with its leading and trailing newline), or an
// empty string when the input lasts less than one second or has no sample
// rate.
std::string statistics_line(uint64_t total_samples, uint32_t channels, uint32_t sample_rate,
                            uint32_t bits_per_sample, uint64_t output_bytes);

// Shows the scalefactor differences of the block just coded that had to be
// clamped: " SCFdiff exceedded! " for each of the count.
void show_clamped_differences(Console* console, int count);
