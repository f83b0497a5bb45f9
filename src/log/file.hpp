#pragma once

#include <string>

namespace tessera::log {

// Sends a copy of every log line to path, appended (created 0600 when
// missing). When the file cannot be opened, writes "error opening file: <err>"
// with the date prefix to standard error and ends the process with status 1.
void SetFile(const std::string& path);

// Closes the log file; later lines still reach standard output. Errors and a
// missing file are ignored.
void CloseFile();

}  // namespace tessera::log
