// The machine's floor for request/reply traffic: a 4-byte ping-pong over loopback
// TCP against an echo server of the bench's own, with the same number of
// connections and client threads as the measured run (and one server thread per
// connection, as the daemon has). TCP_NODELAY on every socket.
#pragma once

#include <cstdint>
#include <string>

#include "Histogram.h"

struct FloorResult {
  bool ok = false;
  std::string error;        // why it could not run
  uint64_t round_trips = 0;
  double seconds = 0;
  Histogram latency;        // per round trip, nanoseconds
};

// Runs the ping-pong on `connections` connections for `seconds`. Blocks until done.
FloorResult measure_floor(int connections, double seconds);
