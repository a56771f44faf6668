// Everything decoding one stream writes as it goes: the reconstruction's
// noise generator and dequantized rows, the synthesis's overlap store and
// the pair buffers of the payload decoder. Every other table of decoding is
// built once per process and only read, so streams with states of their
// own decode side by side, in one thread or in several.
#pragma once

#include "decoder/payload.h"
#include "decoder/reconstruct.h"
#include "decoder/synthesis.h"

struct DecoderState {
  ReconstructState reconstruct;  // noise generator and dequantized rows
  OverlapStore overlap{};        // zero: silence before the first frame
  PairSpectra pair{};            // the pair being decoded (filters, spectra, frame buffers)
};

// A new run's state (the overlap store silent, the noise generator at its
// seed), after building the read-only tables; nullptr when memory runs out.
// The dequantized rows are left unbuilt, not cleared.
DecoderState* decoder_state_create();
void decoder_state_destroy(DecoderState* state);

// Starts a new run on the state: silent overlap store, noise generator at
// its seed. The rows already built stay (they depend on nothing else).
void decoder_state_reset(DecoderState* state);
