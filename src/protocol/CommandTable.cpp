/*
 * Maps command codes to handlers through a plain array, with each access checked against size_
 * first.
 */
#include "protocol/CommandTable.h"

namespace corvane {

namespace {
const String kNoName;
}

// A size of 0 or less still allocates one entry, but size_ stays 0, so add() refuses every code.
CommandTable::CommandTable(int size)
    : size_(size > 0 ? size : 0), entries_(new Entry[size_ > 0 ? size_ : 1]) {}

CommandTable::~CommandTable() { delete[] entries_; }

bool CommandTable::add(int code, const char* name, CommandHandler handler) {
  if (code < 0 || code >= size_) return false;
  entries_[code].name = name;
  entries_[code].handler = handler;
  return true;
}

bool CommandTable::has(int code) const {
  if (code == 0) return true;
  return code > 0 && code < size_ && entries_[code].handler != nullptr;
}

int CommandTable::call(int code, RecordStream& stream, HostRecord* host, void* context) const {
  if (code < 0 || code >= size_ || entries_[code].handler == nullptr) return 0;
  return entries_[code].handler(stream, host, context);
}

const String& CommandTable::name(int code) const {
  // name() returns a reference, so an out-of-range code needs a String that outlives the call.
  if (code < 0 || code >= size_) return kNoName;
  return entries_[code].name;
}

}  // namespace corvane
