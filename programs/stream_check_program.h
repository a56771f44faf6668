// zolvandec -t: checks streams without writing anything, through
// libzolvan's checker (zolvan.h), one result line per stream.
#pragma once

#include "programs/options.h"
#include "programs/program_support.h"

// Checks every named stream ("-" is standard input), `jobs` at a time.
// Returns the exit status: 0 when every stream is sound, else 1.
int check_streams(Console* console, const ProgramOptions& options, unsigned jobs);
