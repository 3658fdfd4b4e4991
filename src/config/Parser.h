// The configuration parser: reads a configuration file's text into the
// daemon's manager settings and one cache per cache stanza.
//
// The file is one "cache-manager" stanza followed by cache stanzas; a cache
// stanza may derive from a cache defined (and closed) earlier. Statements apply
// in file order. Problems that do not stop the parse ("Invalid derived cache",
// "Duplicate cache %s. Not allowed.", a manager keyword in a cache stanza or a
// cache keyword outside one) are logged with flag 1 as "%s on line %d\n" and
// the statement or stanza is dropped. A syntax error, or a number that does not
// fit 32 bits (after its unit and any conversion to milliseconds), is logged the
// same way and stops the parse with failure; what was applied and registered
// before it stays in the target, and the stanza being read is discarded.
//
// Each of these reports is followed by a line "line N: ..." that says what to do:
// for a syntax error, the text found, what the grammar expected there and a hint
// (config/ConfigErrors.h); for a duplicate, that the second stanza is ignored;
// for a misplaced keyword, the stanza it belongs in. A number out of range names
// its text already and has no second line.
//
// With parser_trace() on, every parser step is traced on standard output and
// the scanner's state changes on standard error.
//
// Main thread only (the parse runs once at start-up).
#pragma once

#include <cstdio>
#include <string>

#include "config/ConfigTarget.h"

namespace corvane {

// Parses text. True when the whole text was accepted. With messages given, the
// problems are appended there (the same lines, without time stamps) instead of
// being logged.
bool parse_configuration(ConfigTarget& target, std::string text, std::string* messages = nullptr);

// Reads the whole of file and parses it. A read error is fatal: a message on
// standard error and exit status 2.
bool parse_configuration_file(ConfigTarget& target, FILE* file, std::string* messages = nullptr);

}  // namespace corvane
