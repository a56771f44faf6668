/*
 * Entry point: hands the command line to encoder_run and returns its exit status.
 */
#include "programs/encoder_program.h"

int main(int argc, char** argv) { return encoder_run(argc, argv); }
