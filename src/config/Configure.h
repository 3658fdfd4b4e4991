// The daemon's configuration step.
//
// configure_daemon performs, against the daemon's ConfigTarget:
//   1. open the configuration file and hand it to the scanner;
//   2. parse it (manager settings and caches);
//   3. probe the local endpoint name for a running server (with or without "-f");
//   4. install the log file (relative names under home; a TruncPrinter when
//      wrap-log is on) and add the trace flags to the log mask;
//   5. log the truncation line;  6. log "Number of caches: %d";
//   7. resolve the local host name and its host record;
//   8. make every cache's paths absolute against home.
// Every failure logs its message with flag 1 and calls target.exit(1). Returns
// true when all steps ran, false after a failure (only reached when exit
// returns, as a test target's does). Main thread only.
#pragma once

#include "config/ConfigTarget.h"

namespace corvane {

bool configure_daemon(ConfigTarget& target);

// The configuration parser's debug trace ("-parser"): parser steps on standard
// output, scanner state changes on standard error.
void set_parser_trace(int on);
int parser_trace();

}  // namespace corvane
