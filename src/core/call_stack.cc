#include "core/call_stack.h"

#include <backtrace.h>
#include <dlfcn.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/safe_dump_to.hpp>
#include <mutex>

namespace orvo {

namespace {

void ignoreError(void*, const char*, int) {}

// Appends each frame libbacktrace reports for one address (inlined calls innermost first).
int addFrame(void* data, uintptr_t, const char* file, int line, const char* function) {
  static_cast<std::vector<SourceFrame>*>(data)->push_back(
      {nullptr, file ? file : "", line, function ? boost::core::demangle(function) : ""});
  return 0;
}

void nameFrame(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  if (symbol) static_cast<SourceFrame*>(data)->function = boost::core::demangle(symbol);
}

// Guards the symbol table: look-ups run one at a time. Left to libbacktrace's threaded mode,
// threads that meet a compilation unit at the same moment each read its line and function
// tables and all but one copy stay allocated, and its allocator maps fresh pages and drops
// freed blocks whenever another thread holds its lock: dozens of workers failing at once grew
// the process by over a GB. A look-up takes microseconds, so waiting costs little.
std::mutex g_symbols_mu;

// The process's symbol table; its first look-up reads the debug information of the program
// and of the shared libraries loaded by then. Null when libbacktrace cannot work here. Never
// freed: libbacktrace has no call for it. Used under g_symbols_mu only.
backtrace_state* symbols() {
  static backtrace_state* const state =
      backtrace_create_state(nullptr, /*threaded=*/0, ignoreError, nullptr);
  return state;
}

// The base address of the loaded object (program or shared library) holding `pc`.
const void* objectOf(uintptr_t pc) {
  Dl_info info;
  return ::dladdr(reinterpret_cast<const void*>(pc), &info) != 0 ? info.dli_fbase : nullptr;
}

}  // namespace

size_t CaptureStack(size_t skip, std::span<const void*> out) noexcept {
  if (out.size() < 2) return 0;
  // safe_dump_to ends the list with a null address; its skip 0 is this function.
  size_t n = boost::stacktrace::safe_dump_to(skip + 1, out.data(), out.size() * sizeof(void*));
  return n > 0 ? n - 1 : 0;
}

std::vector<SourceFrame> ResolveStack(std::span<const void* const> returns) {
  static const void* const program = objectOf(reinterpret_cast<uintptr_t>(&ignoreError));
  std::vector<SourceFrame> frames;
  std::lock_guard lock(g_symbols_mu);
  backtrace_state* const state = symbols();
  for (const void* address : returns) {
    const uintptr_t pc = reinterpret_cast<uintptr_t>(address) - 1;  // within the call itself
    const size_t first = frames.size();
    if (state != nullptr) backtrace_pcinfo(state, pc, addFrame, ignoreError, &frames);
    if (frames.size() == first) frames.emplace_back();
    if (state != nullptr && frames.back().function.empty())
      backtrace_syminfo(state, pc, nameFrame, ignoreError, &frames.back());
    const bool own = objectOf(pc) == program;
    for (size_t i = first; i < frames.size(); ++i) {
      frames[i].address = address;
      frames[i].program = own;
    }
  }
  return frames;
}

}  // namespace orvo
