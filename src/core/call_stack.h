#pragma once
// Call stacks in two steps: the return addresses of the calling thread's stack are taken
// where something happens (cheap, nothing allocated), and resolved to source files, lines and
// functions only when they are reported.
//
// Resolution goes through one symbol table for the whole process, shared by every thread: the
// debug information of the program and of the shared libraries loaded by then. The first
// resolution in the process reads it (about a second and some tens of MB, paid once and
// kept); later ones only look addresses up, tens of microseconds a stack, one resolution at a
// time. Both functions may be called from any thread and never raise, except that
// ResolveStack may fail to allocate.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace orvo {

// Fills `out` with up to `out.size()` return addresses of the calling thread's stack,
// innermost first, and returns how many it wrote. The first lies in the function that calls
// CaptureStack, or `skip` frames further out.
size_t CaptureStack(size_t skip, std::span<const void*> out) noexcept;

// One source-level frame of a call stack.
struct SourceFrame {
  const void* address = nullptr;  // the return address it was resolved from
  std::string file;               // "" when the code has no line information
  int line = 0;                   // 0 when unknown
  std::string function;           // demangled; from the symbol table without line information
  bool program = false;           // code of this program rather than of a shared library
};

// The source-level frames of the return addresses `returns` (as CaptureStack gives them),
// innermost first. Each address stands for the call just before it; calls that the compiler
// inlined count as frames of their own, so one address may give several frames.
std::vector<SourceFrame> ResolveStack(std::span<const void* const> returns);

}  // namespace orvo
