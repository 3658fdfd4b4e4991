// corvanectl check-config: a configuration file read with the daemon's own parser
// and settings (config/ConfigCheck.h), without a daemon.
#include <cstdio>

#include "CtlCommands.h"
#include "config/ConfigCheck.h"

namespace corvane {

int cmd_check_config(Ctl& ctl, Args& args) {
  std::string file;
  if (!args.positional(file) || !args.done()) return args.usage_error();
  ConfigCheck check = check_configuration_file(file);
  // The parser's lines, without their trailing newline, for the report.
  std::vector<std::string> lines;
  for (size_t at = 0; at < check.messages.size();) {
    size_t end = check.messages.find('\n', at);
    if (end == std::string::npos) end = check.messages.size();
    // A report of the form "message\n on line N" is one problem: join its two halves.
    std::string line = check.messages.substr(at, end - at);
    if (line.rfind(" on line ", 0) == 0 && !lines.empty()) {
      lines.back() += line;
    } else {
      lines.push_back(line);
    }
    at = end + 1;
  }
  if (!check.valid) {
    std::string message = file + ": ";
    for (size_t i = 0; i < lines.size(); ++i) message += (i > 0 ? "\n  " : "") + lines[i];
    return ctl.fail(ExitFailed, check.readable ? message : lines.empty() ? file : lines[0]);
  }
  if (ctl.options().json) {
    Json warnings = Json::array();
    for (const std::string& line : lines) warnings.push(Json::text(line));
    Json notes = Json::array();
    for (const std::string& note : check.notes) notes.push(Json::text(note));
    return ctl.result(Json::object()
                          .set("file", Json::text(file))
                          .set("valid", Json::boolean(true))
                          .set("warnings", warnings)
                          .set("notes", notes)
                          .set("settings", Json::text(check.settings)));
  }
  for (const std::string& line : lines)
    std::fprintf(stderr, "corvanectl: %s: %s\n", file.c_str(), line.c_str());
  for (const std::string& note : check.notes)
    std::fprintf(stderr, "corvanectl: note: %s\n", note.c_str());
  std::fputs(check.settings.c_str(), stdout);
  std::fflush(stdout);
  return ExitOk;
}

}  // namespace corvane
