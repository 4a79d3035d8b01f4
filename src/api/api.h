// Start-up pieces that tests drive directly.
#pragma once

#include <string>

namespace kavro {

// Reads the log settings of an INI file: the log path and the twelve flags of
// section "KavroLogConig", then opens the log file and derives the log
// directory. A file that cannot be opened, or one with any malformed line,
// changes nothing. False in those cases.
bool load_ini_settings(const std::string& path);

// The log directory of a log file path: everything up to its last separator,
// separator included, cut to fit the 256-byte directory field; empty when the
// path has no separator.
std::string derive_log_dir(const char* log_path);

}  // namespace kavro
