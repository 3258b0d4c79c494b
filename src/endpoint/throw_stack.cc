#include "endpoint/throw_stack.h"

#include <boost/stacktrace.hpp>
#include <typeinfo>

#include "core/format.h"

namespace orvo::endpoint {

namespace {

struct LastThrow {
  const void* object = nullptr;
  boost::stacktrace::stacktrace frames{0, 0};
  bool busy = false;  // set while recording, so a failure inside the recording is not recorded
};

thread_local LastThrow last;

}  // namespace

std::string ThrowStack(const void* thrown) {
  if (thrown == nullptr || last.object != thrown) return {};
  std::string out;
  for (const boost::stacktrace::frame& f : last.frames) {
    std::string name = f.name();
    if (name.empty()) name = Sprintf("0x%x", reinterpret_cast<uintptr_t>(f.address()));
    out += Sprintf("- (%s:%d) %s\n", f.source_file(), f.source_line(), name);
  }
  return out;
}

}  // namespace orvo::endpoint

using orvo::endpoint::last;

extern "C" {

[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

// Every throw passes here first: the stack is recorded, then the runtime raises as usual.
[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  if (!last.busy) {
    last.busy = true;
    try {
      last.frames = boost::stacktrace::stacktrace(1, 64);
      last.object = object;
    } catch (...) {
      last.object = nullptr;
    }
    last.busy = false;
  }
  __real___cxa_throw(object, type, destroy);
}

}  // extern "C"
