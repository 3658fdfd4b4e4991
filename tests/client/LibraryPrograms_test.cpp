// Programs built as applications build against the client library (the C interface
// in strict C, and a program with classes named like the library's internals, linked
// with the shared and the static library), and the C example, each run against a
// real daemon.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/Harness.h"

using namespace corvane;

namespace {

std::vector<std::string> programs() {
  std::vector<std::string> out;
  std::stringstream list(CORVANE_LIBRARY_PROGRAMS);
  std::string path;
  while (std::getline(list, path, ':'))
    if (!path.empty()) out.push_back(path);
  return out;
}

TEST(LibraryPrograms, EachRunsAgainstTheDaemon) {
  std::vector<std::string> paths = programs();
  ASSERT_FALSE(paths.empty());
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    TestDaemon d;
    ASSERT_TRUE(d.start(d.memory_cache("web", true))) << "log:\n"
                                                      << d.log() << "\nstderr:\n"
                                                      << d.stderr_text();
    RunResult r = run_program_in(path, {"127.0.0.1", std::to_string(d.port()), "web"});
    EXPECT_EQ(0, r.status) << r.err;
    // The test programs say "ok", the example what it stored and read back.
    EXPECT_TRUE(r.out == "ok\n" || r.out.find("read back 12") != std::string::npos) << r.out;
    EXPECT_EQ(0, d.stop());
  }
}

}  // namespace
