/*
 * Keeps the registered host in one atomic pointer, shared by all threads.
 */
#include "protocol/CommandHost.h"

#include <atomic>

namespace corvane {

namespace {
std::atomic<CommandHost*> g_host{nullptr};
}  // namespace

CommandHost* command_host() { return g_host.load(std::memory_order_acquire); }

void set_command_host(CommandHost* host) { g_host.store(host, std::memory_order_release); }

void clear_command_host(CommandHost* host) {
  // A failed exchange writes the current host into this copy, not the caller's pointer.
  CommandHost* expected = host;
  g_host.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

}  // namespace corvane
