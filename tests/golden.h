// The golden vectors of testdata/ (see testdata/README) and their exact
// comparison: a difference is reported where it first occurs, as a stream
// record (block and channel pair) or a WAVE sample (frame and channel).
#pragma once

#include <string>

#include "tests/test_support.h"

// Each name has <name>.wav (the input), <name>.zlv (its stream) and
// <name>.decoded.wav (the decoder's output for that stream).
constexpr const char* GOLDEN_VECTORS[] = {"music-stereo", "speech-mono", "mix-3ch-24bit"};

// "" when actual equals the golden stream byte for byte; otherwise where
// they first differ: a header byte, the record (block, channel pair) whose
// length or payload differs first, or the record where one of them ends.
std::string first_stream_difference(const Bytes& golden, const Bytes& actual);

// "" when actual equals the golden 16-bit WAVE file (canonical 44-byte
// header) byte for byte; otherwise the first header field or sample (frame,
// channel) that differs, or the frame where one of them ends.
std::string first_wave_difference(const Bytes& golden, const Bytes& actual);
