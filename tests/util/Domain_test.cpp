// Local names with an injected system host name, and the host table against the
// real resolver (localhost, dotted addresses, names that do not resolve).
#include "util/Domain.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "threads/Thread.h"
#include "util/Dprintf.h"

using namespace corvane;

namespace {

// ---- Local names -------------------------------------------------------------------

const char* g_system_name = "";
// Number of coming fake_host_name calls that fail. Each failure takes one off, so 1 means a single
// failure followed by normal answers.
int g_failures_left = 0;

// Keeps the contract of gethostname: 0 on success, -1 with errno set on failure.
int fake_host_name(char* buffer, size_t size) {
  if (g_failures_left > 0) {
    --g_failures_left;
    // EFAULT is 14 on Linux, the number expected in the log line of the failure test.
    errno = EFAULT;
    return -1;
  }
  std::snprintf(buffer, size, "%s", g_system_name);
  return 0;
}

// Restores the real host name source when a test ends.
class LocalNames : public ::testing::Test {
 protected:
  // Installs the source again on every call, even if it is already in place. The case loops rely
  // on the local names following the new system name afterwards.
  void use(const char* system_name) {
    g_system_name = system_name;
    set_host_name_source(&fake_host_name);
  }
  void TearDown() override { set_host_name_source(nullptr); }
};

// The system name is split at its first dot and lowercased. The full name keeps the dot even when
// the domain is empty, so "vm" becomes "vm.".
TEST_F(LocalNames, SplitLowercaseAndQualify) {
  struct Case {
    const char* system;
    const char* short_name;
    const char* domain;
    const char* full;
  } cases[] = {
      {"Alpha.Example.COM", "alpha", "example.com", "alpha.example.com"},
      {"vm", "vm", "", "vm."},
      {"Host.", "host", "", "host."},
  };
  for (const Case& c : cases) {
    use(c.system);
    EXPECT_STREQ(local_host_name().c_str(), c.short_name) << c.system;
    EXPECT_STREQ(local_domain().c_str(), c.domain) << c.system;
    EXPECT_STREQ(full_host_name().c_str(), c.full) << c.system;
  }
  use("alpha.example.com");
  EXPECT_STREQ(qualify("beta").c_str(), "beta.example.com");
  EXPECT_STREQ(qualify("beta.other.org").c_str(), "beta.other.org");
}

// Captures the lines of the global logger.
class CapturePrinter : public Printer {
 public:
  // The vector is borrowed and has to outlive the printer's last write.
  explicit CapturePrinter(std::vector<std::string>* lines) : lines_(lines) {}
  int open(const char*) override { return 0; }
  int write() override {
    lines_->push_back(line());
    return 0;
  }

 private:
  std::vector<std::string>* lines_;
};

class CapturedLog {
 public:
  CapturedLog() { set_global_logger(new Logger(new CapturePrinter(&lines), 1)); }
  // A destructor body runs before the members are destroyed, so the logger is replaced while lines
  // still exists.
  ~CapturedLog() { set_global_logger(nullptr); }
  // Counts the lines that contain text, not its occurrences: a line holding it twice adds one.
  int count(const std::string& text) const {
    int n = 0;
    for (const std::string& line : lines) n += line.find(text) != std::string::npos;
    return n;
  }
  std::vector<std::string> lines;
};

TEST_F(LocalNames, FailingGethostnameGivesEmptyNamesAndIsRetried) {
  // The capture is in place before the first name is requested, so the failure message lands in
  // it.
  CapturedLog log;
  g_failures_left = 1;
  use("Gamma.Example.Org");
  EXPECT_STREQ(local_host_name().c_str(), "");
  EXPECT_EQ(log.count("gethostname failed, errno = 14\n"), 1);
  // The next call asks the system again.
  EXPECT_STREQ(local_host_name().c_str(), "gamma");
  EXPECT_STREQ(full_host_name().c_str(), "gamma.example.org");
}

TEST_F(LocalNames, SameHostAndLocalHost) {
  use("Alpha.Example.COM");
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } same_cases[] = {
      {"alpha", "alpha.example.com", true},
      {"alpha.example.com", "alpha", true},
      {"alpha.example.com", "alpha.example.com", true},
      {"alpha.example.com", "alpha.other.com", false},
      {"alpha", "Alpha", false},
      {"alpha", "alphabet", false},
      {"localhost.localdomain", "localhost", true},
  };
  for (const Case& c : same_cases)
    EXPECT_EQ(same_host(c.a, c.b) == 0, c.same) << c.a << " / " << c.b;

  struct Local {
    const char* name;
    int local;
  } local_cases[] = {
      {"localhost", 1},
      {"loopback", 1},
      {"localhost.localdomain", 1},
      {"alpha", 1},
      {"alpha.example.com", 1},
      {"beta", 0},
      {"alpha.other.com", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const Local& c : local_cases)
    EXPECT_EQ(is_local_host(c.name), c.local) << (c.name ? c.name : "(null)");
}

// ---- The host table ------------------------------------------------------------------

// Records made by the table come from the installed factory.
class TestHost : public HostRecord {
 public:
  void resolved() override { ++resolved_calls; }
  int resolved_calls = 0;
};

class TestFactory : public HostFactory {
 public:
  // Hands over a new record and keeps no pointer to it. The count lets a test tell a reused record
  // from a new one.
  HostRecord* new_host() override {
    ++made;
    return new TestHost;
  }
  int made = 0;
};

// Static storage keeps the factory alive for the whole run, as it is never uninstalled after
// SetUpTestSuite.
TestFactory g_factory;

class HostTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { set_host_factory(&g_factory); }
};

uint32_t ip(const char* text) {
  in_addr a{};
  inet_aton(text, &a);
  return a.s_addr;
}

bool has_address(const HostRecord* r, uint32_t address) REQUIRES(host_table_lock()) {
  for (const uint32_t* const* p = r->addresses; p && *p; ++p)
    if (**p == address) return true;
  return false;
}

TEST_F(HostTable, LocalhostByNameAndByAddressIsOneRecord) {
  HostRecord* by_name = lookup_host("localhost");
  ASSERT_NE(by_name, nullptr);
  EXPECT_NE(dynamic_cast<TestHost*>(by_name), nullptr);
  EXPECT_GE(static_cast<TestHost*>(by_name)->resolved_calls, 1);
  EXPECT_EQ(lookup_host("127.0.0.1"), by_name);
  EXPECT_EQ(lookup_host("LocalHost"), by_name);

  ExclusiveLock hold(host_table_lock());  // the record's fields and the lookups
  EXPECT_STREQ(by_name->name.c_str(), "localhost");
  EXPECT_EQ(by_name->address_type, AF_INET);
  EXPECT_EQ(by_name->address_length, 4);
  EXPECT_TRUE(has_address(by_name, ip("127.0.0.1")));
  EXPECT_EQ(find_name("localhost"), by_name);
  EXPECT_EQ(find_address(AF_INET, ip("127.0.0.1")), by_name);
  EXPECT_EQ(find_name("never-looked-up"), nullptr);
  EXPECT_EQ(find_address(AF_INET, ip("192.0.2.77")), nullptr);
}

TEST_F(HostTable, AddressFirstThenNameGivesTheSameRecord) {
  // 127.0.0.1 reverse-resolves to localhost; the name then finds that record.
  HostRecord* by_address = lookup_host("127.0.0.1");
  ASSERT_NE(by_address, nullptr);
  std::string name;
  {
    ExclusiveLock hold(host_table_lock());
    name = by_address->name.c_str();
  }
  EXPECT_EQ(lookup_host(name.c_str()), by_address);
}

TEST_F(HostTable, AddressWithoutReverseNameHasNoRecord) {
  // This address block is reserved for documentation, so no reverse name is expected. The second
  // call shows that the first left no record behind.
  EXPECT_EQ(lookup_host("192.0.2.1"), nullptr);
  EXPECT_EQ(lookup_host("192.0.2.1"), nullptr);
}

TEST_F(HostTable, UnresolvableNameGetsOneRecordAndOneMessage) {
  CapturedLog log;
  int made_before = g_factory.made;
  HostRecord* first = lookup_host("No-Such-Host.invalid");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(g_factory.made, made_before + 1);
  EXPECT_EQ(lookup_host("no-such-host.invalid"), first);
  EXPECT_EQ(g_factory.made, made_before + 1);
  {
    ExclusiveLock hold(host_table_lock());
    EXPECT_STREQ(first->name.c_str(), "no-such-host.invalid");
    EXPECT_STREQ(first->canonical, "no-such-host.invalid");
    EXPECT_EQ(first->addresses, nullptr);
  }
  EXPECT_EQ(log.count("Cannot gethostbyname No-Such-Host.invalid\n"), 1);
  EXPECT_EQ(log.count("Cannot gethostbyname"), 1);
}

// This machine's own name not resolving (the daemon looks it up at every start) is
// one notice that says what it affects, for the short and the qualified name alike;
// other names keep their failure line.
TEST_F(HostTable, UnresolvableOwnNameIsOneNotice) {
  g_system_name = "corvane-own-name-nowhere";
  set_host_name_source(&fake_host_name);
  CapturedLog log;
  HostRecord* own = lookup_host(full_host_name().c_str());
  EXPECT_NE(own, nullptr);
  lookup_host("corvane-own-name-nowhere");  // the short form: a name of its own
  lookup_host("Corvane-Own-Name-Nowhere.");
  lookup_host("other-corvane-host.invalid");
  set_host_name_source(nullptr);
  EXPECT_EQ(log.count("Notice: this machine's name corvane-own-name-nowhere. does not resolve "
                      "(Cannot gethostbyname corvane-own-name-nowhere.). Clients of the local "
                      "socket and of TCP are served as usual; only a peer or sync-site that "
                      "names this machine by that name is not found"),
            1);
  EXPECT_EQ(log.count("Notice:"), 1);
  EXPECT_EQ(log.count("Cannot gethostbyname other-corvane-host.invalid\n"), 1);
  EXPECT_EQ(log.count("Cannot gethostbyname"), 2);  // the notice and the other name
}

}  // namespace
