/*
 * Starts zolvandec by passing the arguments to decoder_run, whose result becomes the exit status.
 */
#include "programs/decoder_program.h"

int main(int argc, char** argv) { return decoder_run(argc, argv); }
