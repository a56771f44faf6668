// Creation and restart of one stream's decoder state.
#include "decoder/decoder_state.h"

#include <new>

DecoderState* decoder_state_create() {
  decoder_tables_init();
  // Default-initialized: the members' initializers set the run's start,
  // and the rows (most of the state) stay untouched until built.
  return new (std::nothrow) DecoderState;
}

void decoder_state_destroy(DecoderState* state) { delete state; }

void decoder_state_reset(DecoderState* state) {
  overlap_store_clear(&state->overlap);
  noise_reset(&state->reconstruct.noise);
}
