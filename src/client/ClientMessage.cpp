// Delivery of the library's message lines (CacheSetMessageHandler).
#include "client/ClientMessage.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "corvane/corvane.h"
#include "threads/Mutex.h"

using namespace corvane;

namespace {

// Longest line a handler receives, its zero byte not counted.
constexpr int kLineSize = 1023;

struct MessageSink {
  Mutex handlerLock;
  CacheMessageHandler handler GUARDED_BY(handlerLock) = nullptr;  // null: standard error
  void* context GUARDED_BY(handlerLock) = nullptr;
};

MessageSink& sink() {
  static MessageSink* s = new MessageSink;  // never destroyed: messages may come at exit
  return *s;
}

}  // namespace

void CacheSetMessageHandler(CacheMessageHandler handler, void* context) {
  MessageSink& s = sink();
  LockGuard<Mutex> hold(s.handlerLock);
  s.handler = handler;
  s.context = handler != nullptr ? context : nullptr;
}

void client_message(const char* format, ...) {
  int saved = errno;
  MessageSink& s = sink();
  CacheMessageHandler handler;
  void* context;
  {
    LockGuard<Mutex> hold(s.handlerLock);
    handler = s.handler;
    context = s.context;
  }
  va_list args;
  va_start(args, format);
  if (handler == nullptr) {
    // Standard error gets the text exactly as formatted, line feed and all.
    std::vfprintf(stderr, format, args);
  } else {
    char line[kLineSize + 1];
    if (std::vsnprintf(line, sizeof line, format, args) < 0) line[0] = '\0';
    size_t len = std::strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[len - 1] = '\0';
    handler(line, context);
  }
  va_end(args);
  errno = saved;
}
