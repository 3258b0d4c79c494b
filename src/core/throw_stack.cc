#include "core/throw_stack.h"

#include <cstdint>
#include <typeinfo>

#include "core/call_stack.h"
#include "core/format.h"

namespace orvo {

namespace {

// The last raise of this thread: the raised object and the return addresses of its stack.
struct LastThrow {
  const void* object = nullptr;
  const void* frames[64] = {};
  size_t count = 0;
};

thread_local LastThrow last;

}  // namespace

std::string ThrowStack(const void* thrown) {
  if (thrown == nullptr || last.object != thrown) return {};
  std::string out;
  for (const SourceFrame& f : ResolveStack({last.frames, last.count})) {
    std::string name = f.function;
    if (name.empty()) name = Sprintf("0x%x", reinterpret_cast<uintptr_t>(f.address));
    out += Sprintf("- (%s:%d) %s\n", f.file, f.line, name);
  }
  return out;
}

}  // namespace orvo

using orvo::last;

extern "C" {

[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

// Every throw passes here first: the addresses of the stack are recorded (nothing is
// allocated or resolved), then the runtime raises as usual.
[[noreturn]] void __wrap___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  last.count = orvo::CaptureStack(1, last.frames);
  last.object = object;
  __real___cxa_throw(object, type, destroy);
}

}  // extern "C"
