// The daemon status command: its code, request and reply.
//
// Request (connection level): int DaemonStatusCommand, int flags (StatusResetLatency
// empties the latency histograms once they have been read). Reply, one record:
//
//   int layout                       StatusLayout
//   section daemon                   the daemon's own figures
//   int n, n sections                one per cache, in name order
//   int m, m sections                one per timed command kind, in code order
//
// A section is a list of named values: int count, then count fields of
//   counted bytes name, int type, then a hyper (type StatusNumber: 8 bytes, high
//   word first) or counted bytes (type StatusText).
// Readers look fields up by name and ignore the ones they do not know, so a daemon
// adds figures without breaking older readers. A new value type would need a new
// layout number.
//
// Decoders take the reply as untrusted: counts and lengths are checked before
// anything is stored. Thread-safe as long as each stream and value is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace corvane {

class RecordStream;

// Connection-level code of the status command.
inline constexpr int DaemonStatusCommand = 3;
// Request flags.
inline constexpr int StatusResetLatency = 1;
inline constexpr int StatusLayout = 1;

enum StatusType : int { StatusNumber = 0, StatusText = 1 };

struct StatusField {
  std::string name;
  int type = StatusNumber;
  int64_t number = 0;
  std::string text;
};

// Longest field name, and most fields in a section or sections in a list, that a
// decoder accepts.
inline constexpr int MaxStatusName = 256;
inline constexpr int MaxStatusCount = 1 << 16;

struct StatusSection {
  std::vector<StatusField> fields;

  StatusSection& add(const std::string& name, int64_t value);
  StatusSection& add(const std::string& name, const std::string& text);
  // The field of that name, or null.
  const StatusField* find(const std::string& name) const;
  // The number (text: 0) of the field of that name, or fallback when there is none.
  int64_t number(const std::string& name, int64_t fallback = 0) const;
  // The text of the field (a number as its decimal digits), or fallback.
  std::string text(const std::string& name, const std::string& fallback = "") const;

  bool xdr(RecordStream& s);
};

struct DaemonStatusReply {
  int layout = StatusLayout;
  StatusSection daemon;
  std::vector<StatusSection> caches;
  std::vector<StatusSection> latency;

  bool xdr(RecordStream& s);
};

}  // namespace corvane
