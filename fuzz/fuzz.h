#pragma once
// What every fuzz target shares: the libFuzzer entry point, a property check that stops the
// run with its message, and a reader that splits one input into fields.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace orvo::fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

// Checks a property that every input must keep; a broken one stops the run (and fails the
// corpus replay) with its text.
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::orvo::fuzz::Fail(#cond, __FILE__, __LINE__))

// One input as a sequence of fields separated by a line "--" ("a\n--\nb" holds "a" and "b"),
// so that the seed files stay readable. Fields past the end are empty.
class Fields {
 public:
  Fields(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  std::string_view Next() {
    constexpr std::string_view kSep = "\n--\n";
    size_t end = rest_.find(kSep);
    std::string_view field = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + kSep.size());
    return field;
  }
  // The first byte of the next field (0 when empty), for choices.
  uint8_t Choice() {
    std::string_view f = Next();
    return f.empty() ? 0 : static_cast<uint8_t>(f[0]);
  }

 private:
  std::string_view rest_;
};

}  // namespace orvo::fuzz
