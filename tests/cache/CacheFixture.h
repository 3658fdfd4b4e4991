// Shared helpers of the cache engine tests: a cache in a temporary root with a
// manual clock, a log capture, and writes and reads through item handles.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cache/Cache.h"
#include "cache/ItemHandle.h"
#include "cache/ItemStore.h"
#include "protocol/Wire.h"
#include "transport/NetStream.h"
#include "transport/RecordStream.h"
#include "util/Dprintf.h"

using namespace corvane;

// Collects every line the global logger writes.
class CapturePrinter : public Printer {
 public:
  int open(const char*) override { return 0; }
  int write() override {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.emplace_back(line());
    return 0;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
  }
  // Lines containing text.
  std::vector<std::string> Matching(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& l : Lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Installs a capturing global logger (every flag, no time stamps needed) for the
// life of the object.
class LogCapture {
 public:
  explicit LogCapture(int mask = ~0) {
    printer_ = new CapturePrinter;
    set_global_logger(new Logger(printer_, mask));
  }
  ~LogCapture() { set_global_logger(nullptr); }
  CapturePrinter& operator*() { return *printer_; }
  CapturePrinter* operator->() { return printer_; }

 private:
  CapturePrinter* printer_;  // owned by the global logger
};

inline std::string MakeTempDir() {
  char pattern[] = "/tmp/corvane-cache-XXXXXX";
  char* dir = mkdtemp(pattern);
  return dir ? std::string(dir) : std::string();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline CorvaneToken Token(const std::string& key, int disposition, int length = 0) {
  CorvaneToken t(key.data(), static_cast<int>(key.size()), length);
  t.disposition = disposition;
  return t;
}

// A cache in its own temporary root, started cold without threads, on a manual
// clock. Tests change settings in Configure() before Start().
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    cache_ = std::make_unique<Cache>("web");
    cache_->root = (dir_ + "/").c_str();
    cache_->checkExpiration = 0;
    cache_->SetClock(&clock_);
  }
  void TearDown() override {
    cache_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void Start() { ASSERT_EQ(cache_->Initialize(), Started); }

  // Writes data as the item key, announcing `announced` bytes (-1: data's size).
  // Returns the open's result.
  int Put(const std::string& key, const std::string& data, int announced = -1) {
    CorvaneToken t = Token(key, CacheWO, announced < 0 ? static_cast<int>(data.size()) : announced);
    ItemHandle* h = cache_->OpenItem(t);
    if (h) {
      h->copy_in(data.data(), static_cast<int>(data.size()));
      cache_->CloseItem(h);
    }
    return t.result;
  }
  // Reads the whole item; result in *result when given.
  std::string Get(const std::string& key, int* result = nullptr) {
    CorvaneToken t = Token(key, CacheRO);
    ItemHandle* h = cache_->OpenItem(t);
    if (result) *result = t.result;
    if (!h) return "<none>";
    std::string out(static_cast<size_t>(t.length), '\0');
    int n = h->copy_out(out.data(), t.length);
    out.resize(static_cast<size_t>(n));
    cache_->CloseItem(h);
    return out;
  }
  std::vector<std::string> Keys() {
    std::vector<ItemInfo> all;
    cache_->QueryAll(all);
    std::vector<std::string> keys;
    for (ItemInfo& i : all) keys.emplace_back(i.token.key ? i.token.key : "", i.token.keyLength);
    return keys;
  }

  std::string dir_;
  ManualClock clock_{1000000};
  std::unique_ptr<Cache> cache_;
};

// Two record streams over a socket pair: the cache's side and the client's side.
struct StreamPair {
  StreamPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    serverEnd = std::make_unique<InetSocket>(fds[0]);
    clientEnd = std::make_unique<InetSocket>(fds[1]);
    server = std::make_unique<RecordStream>(serverEnd.get(), 0);
    client = std::make_unique<RecordStream>(clientEnd.get(), 0);
  }
  std::unique_ptr<InetSocket> serverEnd, clientEnd;
  std::unique_ptr<RecordStream> server, client;
};
