// Running the command-line tools from a test: a program with arguments, its standard
// input fed from a string, its standard output and error captured, within a bound.
#pragma once

#include <string>
#include <vector>

#include "support/Harness.h"

namespace corvane {

// Runs program with args, feeding `input` on its standard input through a pipe;
// waits at most timeout_ms (then kills it: status -9).
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& input = "", int timeout_ms = 60000);

}  // namespace corvane
