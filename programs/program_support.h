// Small helpers that both console programs share: the progress dots, the
// program name for the usage text, protection of the input from being
// overwritten, and the handling of an allocation failure.
#pragma once

#include <cstdint>

// Both programs print "." before every 40th block they code or decode.
constexpr int PROGRESS_INTERVAL = 40;

// Shows that block number `block` (counted from 1) is begun: a dot, flushed
// at once, when it is a multiple of PROGRESS_INTERVAL.
void show_progress(uint32_t block);

// The part of the program path after its last '/' (only '/' separates), or
// the whole path.
const char* program_name(const char* path);

// True when output_path names an existing file that is the same file as
// input_path (also through a link or another spelling).
bool same_file(const char* input_path, const char* output_path);

// Removes a partly written output file after a failed run; only a regular
// file is removed (never a device such as /dev/full).
void remove_partial_output(const char* path);

// Makes a failed allocation print "Error : Out of memory.\n" and end the
// program with status 1.
void install_out_of_memory_handler();
