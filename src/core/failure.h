#pragma once
// The system's failure style: code that meets a failure raises an `Error` at once; the
// failure travels up to a boundary (the entry point, each HTTP request, each cycle of a
// background loop) where `Catch` stops it, hands it to an optional handler and writes its
// text as one line to standard error.

#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/format.h"

namespace orvo {

// What kind of failure an `Error` is, so that a boundary decides what to do with it without
// reading its text. The HTTP framework answers each kind with its status in one place
// (endpoint/reply.h: `ReplyOf`); the database helper tells a lost server from a failing
// statement by it.
enum class ErrorKind {
  kInternal,      // a fault of this program or of what it relies on (the default)
  kNotFound,      // the thing asked for does not exist
  kInvalidInput,  // the caller's input is not acceptable
  kUnavailable,   // a service this program needs cannot be reached for now
};

// A raised failure carrying its text and its kind. A failure raised with a message format and
// its arguments keeps both, so that a reply can write the message in its reader's language.
class Error : public std::runtime_error {
 public:
  // An internal failure with `text`.
  explicit Error(const std::string& text) : Error(ErrorKind::kInternal, text) {}
  // A failure of `kind` whose text is `format` filled in with `args`; without arguments the
  // format is the text as it stands.
  template <class... A>
  Error(ErrorKind kind, std::string format, const A&... args)
      : Error(kind,
              std::make_shared<const Message>(Message{std::move(format), {MakeFmtArg(args)...}})) {}

  ErrorKind kind() const { return kind_; }
  // The message format and its arguments as raised (the text and none for a plain failure).
  const std::string& format() const { return message_->format; }
  const std::vector<FmtArg>& args() const { return message_->args; }

 private:
  struct Message {
    std::string format;
    std::vector<FmtArg> args;
  };
  Error(ErrorKind kind, std::shared_ptr<const Message> message);

  ErrorKind kind_;
  std::shared_ptr<const Message> message_;  // shared: copying a raised failure never throws
};

[[noreturn]] void Raise(std::string text);

// Raises a failure of `kind`: `Raise(ErrorKind::kNotFound, "no device %d", id)`.
template <class... A>
[[noreturn]] void Raise(ErrorKind kind, std::string format, const A&... args) {
  throw Error(kind, std::move(format), args...);
}

template <class... A>
[[noreturn]] void Raisef(std::string_view format, const A&... args) {
  Raise(Sprintf(format, args...));
}

// Raises "assertion failed" when `ok` is false.
void Assert(bool ok);
// Raises `message` exactly as given (no formatting) when `ok` is false.
void Assert(bool ok, std::string_view message);
// Raises the formatted message when `ok` is false.
template <class A0, class... A>
void Assert(bool ok, std::string_view format, const A0& a0, const A&... rest) {
  if (!ok) Raise(Sprintf(format, a0, rest...));
}
// Re-raises `err` when it holds a failure; with a non-empty `message` a new failure with that
// message is raised in its place.
void Assert(const std::exception_ptr& err, std::string_view message = {});

// `Ensure` over a value list whose last member decides: a false condition raises
// "ensure not ok", a held failure is re-raised; the other members are returned in order.
template <class... T>
auto Ensure(std::tuple<T...> values) {
  static_assert(sizeof...(T) > 0, "tenz:ensure(): missing values");
  constexpr size_t n = sizeof...(T) - 1;
  using Last = std::decay_t<std::tuple_element_t<n, std::tuple<T...>>>;
  static_assert(std::is_same_v<Last, bool> || std::is_same_v<Last, std::exception_ptr>,
                "tenz:ensure(): last value must be of type bool or error");
  const auto& last = std::get<n>(values);
  if constexpr (std::is_same_v<Last, bool>) {
    if (!last) Raise("ensure not ok");
  } else {
    if (last) std::rethrow_exception(last);
  }
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return std::tuple<std::tuple_element_t<I, std::tuple<T...>>...>(std::get<I>(values)...);
  }
  (std::make_index_sequence<n>{});
}

// The text of a raised failure: its message for exceptions, the text itself for a raised
// string, a fixed description for anything else.
std::string ErrorText(const std::exception_ptr& err);

// Maps the caught failure (null when none) to the failure that remains; called also when
// nothing was raised.
using CatchHandler = std::function<std::exception_ptr(std::exception_ptr)>;

// Runs `body` as a boundary. A failure raised inside it is stopped here, passed through
// `handler` when one is given, and, if a failure remains, its text is written as one line
// to standard error. Returns the remaining failure (null when none).
std::exception_ptr Catch(const std::function<void()>& body, const CatchHandler& handler = nullptr);

// Writes one line to standard error in a single write (a line end is added unless the text
// ends with one). Lines of concurrent callers never mix.
void LogLine(std::string_view text);

template <class... A>
void Logf(std::string_view format, const A&... args) {
  LogLine(Sprintf(format, args...));
}

}  // namespace orvo
