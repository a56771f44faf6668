// The zolvandec program: checks a stream's header, decodes its records
// block by block through libzolvan's decoder and writes a 16-bit PCM WAVE
// file.
#pragma once

// Runs the whole decoder program; returns its exit status.
int decoder_run(int argc, char** argv);
