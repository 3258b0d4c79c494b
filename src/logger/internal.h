#pragma once
// Pieces shared by the logger's own sources.

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>

#include "logger/logger.h"

namespace orvo::logger::detail {

// Local time as "20060102_150405", the suffix of a rotated file.
std::string fileStamp(std::chrono::system_clock::time_point t);

// The entry exactly as Flush writes it.
std::string entryText(const LogItem& item);

// Makes `path` absolute and creates it with its parents; raises std::system_error.
std::string makeDir(const std::string& path);

// True for failures that carry EACCES or EPERM.
bool isPermission(const std::exception_ptr& err);

// The calling thread's frames outside the run-time system and the logger, innermost first,
// each as "(file:line) function"; at most `max` of them.
Lines callerFrames(size_t max);

// Replaces the installed handler, when it is `failed`, by a rotated handler in $TMPDIR (or
// /tmp); when that cannot be made, entries go to standard error. `failed` is then closed.
void replaceAfterPermissionError(rotatedHandler* failed);

}  // namespace orvo::logger::detail
