// The machine's floor for request/reply traffic: a 4-byte ping-pong over loopback
// TCP against an echo server of the bench's own, with the same number of
// connections and client threads as the measured run (and one server thread per
// connection, as the daemon has). TCP_NODELAY on every socket.
#pragma once

#include <sched.h>

#include <cstdint>
#include <string>

#include "Histogram.h"

namespace corvane {

struct FloorResult {
  bool ok = false;
  std::string error;  // why it could not run
  uint64_t round_trips = 0;
  double seconds = 0;
  Histogram latency;              // per round trip, nanoseconds
  double server_cpu_seconds = 0;  // CPU time of the echo server's threads
};

// Runs the ping-pong on `connections` connections for `seconds`. Blocks until done.
// server_cpus, when not empty, is a CPU list ("0-5", "0,2,4") the echo server's
// threads are bound to (those the daemon runs on, so the floor is measured on the
// same CPUs as the daemon); an invalid list is an error.
// Parses a CPU list into set; false when it is not one.
bool parse_cpu_list(const std::string& list, cpu_set_t& set);

FloorResult measure_floor(int connections, double seconds, const std::string& server_cpus = "");

}  // namespace corvane
