/*
 * Builds, raises, stops and prints failures. Raise and a failing Assert throw; Catch holds the
 * exception as a pointer, lets the handler replace or drop it, and passes what remains through
 * ErrorText to LogLine.
 */
#include "core/failure.h"

#include <unistd.h>

namespace orvo {

namespace {

// Bypasses the formatter without arguments; "100% full" would otherwise come out with a marker for
// a missing argument.
std::string textOf(const std::string& format, const std::vector<FmtArg>& args) {
  return args.empty() ? format : FormatArgs(format, args);
}

}  // namespace

// The base class is initialised first, so the text is read from `message` before the last
// initialiser moves it away.
Error::Error(ErrorKind kind, std::shared_ptr<const Message> message)
    : std::runtime_error(textOf(message->format, message->args)),
      kind_(kind),
      message_(std::move(message)) {}

void Raise(std::string text) { throw Error(std::move(text)); }

void Assert(bool ok) {
  if (!ok) Raise("assertion failed");
}

void Assert(bool ok, std::string_view message) {
  if (!ok) Raise(std::string(message));
}

void Assert(const std::exception_ptr& err, std::string_view message) {
  if (!err) return;
  if (!message.empty()) Raise(std::string(message));
  std::rethrow_exception(err);
}

std::string ErrorText(const std::exception_ptr& err) {
  if (!err) return {};
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown failure";
  }
}

std::exception_ptr Catch(const std::function<void()>& body, const CatchHandler& handler) {
  std::exception_ptr err;
  try {
    body();
  } catch (...) {
    err = std::current_exception();
  }
  // Runs outside the try block, so what the handler throws leaves Catch unlogged.
  if (handler) err = handler(err);
  if (err) LogLine(ErrorText(err));
  return err;
}

void LogLine(std::string_view text) {
  std::string line(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A write may take only part of the line; the loop resumes after the bytes accepted.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace orvo
