// The pieces corvanectl's status, caches, latency, metrics and top share: fetching
// the daemon's status and showing its values.
#pragma once

#include <string>

#include "Ctl.h"
#include "corvane/status.h"

namespace corvane {

// Asks the daemon for its status over a connection of its own (reset: empty the
// latency histograms once read). Null after reporting why (exit status in *status).
// Free with CacheFreeDaemonStatus.
CacheDaemonStatus* fetch_status(const Ctl& ctl, bool reset, int* status);

// A field's text (a number as its digits).
std::string field_text(const CacheStatusField& f);
// A section as a JSON object, every field under its own name.
Json section_json(const CacheStatusSection& s);
// A time in microseconds for people: "850us", "1.25ms", "3.10s".
std::string format_us(long long us);
// A byte count for people: "512", "1.5K", "12.0M", "3.2G".
std::string format_bytes(long long bytes);

}  // namespace corvane
