// Memory rates measured in the same run as the decode, since a shared
// machine's speed moves from minute to minute:
//   - the streaming read: the sum of a buffer of over 1 GiB split over all
//     processors, the rate a memory-bound token step can at best reach;
//   - the first touch of fresh memory, which bounds a load on machines that
//     back memory only when it is first written (virtual machines).
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// Processors this process may run on.
unsigned processor_count();

// Bytes/s of summing buf[0, bytes) as 64-bit integers on every processor at
// once: read until a pass brings no new best twice in a row, then the
// sustained rate over three more passes.
double streaming_read_rate(const uint8_t* buf, size_t bytes);

// Bytes/s of writing `bytes` of freshly mapped memory once.
double first_touch_rate(size_t bytes);

}  // namespace host
