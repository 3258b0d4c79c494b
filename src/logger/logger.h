#pragma once
// Structured logging. An entry is a message plus named attributes; the message may name
// attributes in placeholders ("removed {{cnt}} obsoleted heartbeats"), which are filled in
// and dropped from the attributes. Entries are written as YAML sequence items to standard
// error or into a directory of size-rotated files whose old generations are gzipped and
// pruned in the background.
//
//   Log("removed {{cnt}} obsoleted heartbeats", "cnt", n);
//   Dbg("parse failed", "key", key, "val", val);

#include <chrono>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/duration.h"
#include "core/failure.h"
#include "core/localtime.h"
#include "logger/log_config.h"

namespace orvo::logger {

// Integers written in zero-padded lower-case hexadecimal: Hex32{0xbeef} is "0000beef".
template <class U>
struct Hex {
  U value;
};
using Hex8 = Hex<uint8_t>;
using Hex16 = Hex<uint16_t>;
using Hex32 = Hex<uint32_t>;
using Hex64 = Hex<uint64_t>;

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

struct Value;
// A pointer attribute, kept as given and read only when the entry is written.
struct Deref {
  std::function<Value()> read;
};

// An attribute after conversion: a one-line text, the lines of a multi-line text, raw
// bytes, or a kept pointer.
struct Value : std::variant<std::string, Lines, Bytes, Deref> {
  using variant::variant;
};

using Attrs = std::map<std::string, Value>;  // ascending byte order of names

class LogItem;

// A destination of entry text: returns the error of a failed write, empty on success.
using Writer = std::function<std::error_code(std::string_view)>;

// Writes `item` as one YAML sequence item, piece by piece; the first failed write ends the
// entry and its error is returned.
std::error_code Flush(const LogItem& item, const Writer& w);

// One entry.
class LogItem {
 public:
  std::chrono::system_clock::time_point When;
  Attrs Attr;
  std::string Mesg;  // placeholders already filled

  // Exclusive access for a handler that changes the entry; `Flush` holds it shared.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  friend std::error_code Flush(const LogItem& item, const Writer& w);
  mutable std::shared_mutex mu_;
};

// Where entries go.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Emit(LogItem& item) = 0;
};

// Writes each entry to standard error in one write, without the `basename` attribute.
class stderrHandler : public Handler {
 public:
  void Emit(LogItem& item) override;
};

// Writes entries into files of one directory (the attribute `basename` names the file,
// "log" by default), rotates a file once it reaches `split` bytes and hands the rotated
// name to a housekeeping thread, which gzips old generations and keeps at most `keep` - 1
// of them.
class rotatedHandler : public Handler {
 public:
  ~rotatedHandler() override;  // closes
  void Emit(LogItem& item) override;
  // Ends housekeeping once the names already handed over are done, and closes every open
  // file. Entries that still arrive afterwards go to standard error.
  void Close();

 private:
  friend std::shared_ptr<rotatedHandler> RotatedHandler(const std::string&, int64_t, int64_t);
  rotatedHandler(std::string dir, int64_t split, int64_t keep);

  int openFile(const std::string& base);       // requires mu_
  void rotateIfFull(const std::string& base);  // requires mu_
  void housekeep();
  void tidy(const std::string& path);
  // Reports a failure on standard error; a permission failure replaces the installed
  // handler (when it is this one) by one in $TMPDIR. Does nothing when `err` is empty.
  void onErr(const std::exception_ptr& err);

  const std::string dir_;
  const int64_t split_;
  const int64_t keep_;

  std::mutex mu_;                   // serialises Emit and Close
  std::map<std::string, int> fhm_;  // base name to open descriptor; guarded by mu_
  bool closed_ = false;             // guarded by mu_
  std::string last_stamp_;          // time stamp of the last rotation; guarded by mu_
  int seq_ = 0;                     // rotations within that second so far; guarded by mu_

  std::mutex hkmu_;
  std::condition_variable hkcv_;
  std::deque<std::string> hkch_;  // rotated paths waiting for housekeeping; guarded by hkmu_
  bool hkclosed_ = false;         // guarded by hkmu_
  std::thread worker_;            // last: starts after the members above are set
};

// Makes `dir` absolute, creates it and starts a handler over it with its housekeeping
// thread. `split` and `keep` that are not positive mean 10 MiB and 10. Raises on failure.
std::shared_ptr<rotatedHandler> RotatedHandler(const std::string& dir, int64_t split, int64_t keep);

// Installs the handler for `cfg` (null: debug on, standard error) and stores the debug flag
// and the trace level. A later call replaces the handler; a replaced rotated handler is
// closed once no entry is being written to it. Raises on failure.
void InitLogging(const LogConfig* cfg);

// Text cleaning: trailing blanks and line ends cut, "\r\n" and "\r" become line feeds,
// other spaces become blanks, unprintable characters are dropped; one line stays a text,
// several become lines.
Value CleanText(std::string_view text);

namespace detail {

std::string formatG(double v);
std::string formatComplex(double re, double im);
std::string formatHex(uint64_t v, int digits);
std::string formatAddress(const void* p);
bool debugOn();
void emit(std::string_view message, Attrs attrs);

template <class T>
struct IsHex : std::false_type {};
template <class U>
struct IsHex<Hex<U>> : std::true_type {};
template <class T>
struct IsComplex : std::false_type {};
template <class F>
struct IsComplex<std::complex<F>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsSysTime : std::false_type {};
template <class D>
struct IsSysTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};

template <class D>
inline constexpr bool kCharPointer = std::is_same_v<D, char*> || std::is_same_v<D, const char*>;

template <class D>
inline constexpr bool kText = std::is_convertible_v<const D&, std::string_view>;

template <class D>
constexpr bool convertible() {
  if constexpr (std::is_void_v<D>) {
    return false;
  } else {
    return std::is_arithmetic_v<D> || IsHex<D>::value || IsComplex<D>::value ||
           IsDuration<D>::value || IsSysTime<D>::value || kText<D> || std::is_same_v<D, Bytes> ||
           std::is_base_of_v<std::exception, D> || std::is_same_v<D, std::exception_ptr> ||
           std::is_null_pointer_v<D> || std::is_pointer_v<D>;
  }
}
template <class D>
inline constexpr bool kConvertible = convertible<D>();

}  // namespace detail

// Converts an attribute value, once, when the entry is made.
template <class T>
Value Convert(const T& v) {
  using D = std::decay_t<T>;
  static_assert(detail::kConvertible<D>, "this type cannot be a log attribute");
  if constexpr (std::is_null_pointer_v<D>) {
    return std::string("<nil>");
  } else if constexpr (detail::IsHex<D>::value) {
    return detail::formatHex(v.value, std::numeric_limits<decltype(v.value)>::digits / 4);
  } else if constexpr (std::is_same_v<D, bool>) {
    return std::string(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<D>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    return detail::formatG(static_cast<double>(v));
  } else if constexpr (detail::IsComplex<D>::value) {
    return detail::formatComplex(static_cast<double>(v.real()), static_cast<double>(v.imag()));
  } else if constexpr (detail::IsDuration<D>::value) {
    return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (detail::IsSysTime<D>::value) {
    return Rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (detail::kCharPointer<D>) {
    const char* p = v;
    if (p == nullptr) return std::string("<nil>");
    return CleanText(p);
  } else if constexpr (detail::kText<D>) {
    return CleanText(std::string_view(v));
  } else if constexpr (std::is_same_v<D, Bytes>) {
    return v;
  } else if constexpr (std::is_base_of_v<std::exception, D>) {
    return CleanText(v.what());
  } else if constexpr (std::is_same_v<D, std::exception_ptr>) {
    if (!v) return std::string("<nil>");
    return CleanText(ErrorText(v));
  } else {  // a pointer other than a C string
    if (v == nullptr) return std::string("<nil>");
    using P = std::remove_cv_t<std::remove_pointer_t<D>>;
    if constexpr (detail::kConvertible<P>) {
      return Deref{[v] { return Convert(*v); }};
    } else {
      return detail::formatAddress(reinterpret_cast<const void*>(v));
    }
  }
}

namespace detail {

// Reads alternating name/value arguments. A trailing single argument is ignored; a name
// that is not a text is recorded as "!BADKEY" and ends the reading.
inline void parseAttrs(Attrs&) {}
template <class A>
void parseAttrs(Attrs&, const A&) {}
template <class N, class V, class... R>
void parseAttrs(Attrs& out, const N& name, const V& value, const R&... rest) {
  using D = std::decay_t<N>;
  if constexpr (kText<D>) {
    if constexpr (kCharPointer<D>) {
      const char* p = name;
      if (p == nullptr) {
        out["!BADKEY"] = std::string("<nil>");
        return;
      }
    }
    out[std::string(std::string_view(name))] = Convert(value);
    parseAttrs(out, rest...);
  } else {
    out["!BADKEY"] = Convert(name);
  }
}

}  // namespace detail

// Writes an entry; attributes are alternating name and value arguments. Log and Dbg are
// inlined into their caller so that its frame stays on the stack for call stacks.
template <class... A>
[[gnu::always_inline]] inline void Log(std::string_view message, const A&... attrs) {
  Attrs out;
  detail::parseAttrs(out, attrs...);
  detail::emit(message, std::move(out));
}

// As Log, but only when debug logging is on.
template <class... A>
[[gnu::always_inline]] inline void Dbg(std::string_view message, const A&... attrs) {
  if (detail::debugOn()) Log(message, attrs...);
}

}  // namespace orvo::logger
