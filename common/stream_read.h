// Reading a standard stream to the end of the input or a real error: a
// non-blocking descriptor (EAGAIN) is waited on with poll and an
// interrupted read is tried again, so neither passes for the end.
#pragma once

#include <cstddef>
#include <cstdio>

// Reads up to count bytes from stream into dest; fewer only at the end of
// the input or on a read error, which leaves ferror(stream) set and errno
// holding the system's reason. Returns the number of bytes read.
size_t stream_read(FILE* stream, void* dest, size_t count);
