#pragma once
// What a test asks of a failure: the text it was raised with.

#include <exception>
#include <functional>
#include <string>

namespace orvo::testing {

// The text of the failure `body` raises, or "<none>" when it raises nothing.
inline std::string Raised(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<none>";
}

}  // namespace orvo::testing
