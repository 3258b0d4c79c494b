#pragma once
// Call stacks of raised failures, taken where they were raised. Every C++ throw in a program
// linked with orvo_core records the return addresses of the thrower's stack in its own thread
// (the library links with -Wl,--wrap=__cxa_throw); nothing is resolved or allocated then. A
// boundary that catches the failure in the same thread asks for that stack to report it, and
// only then are the addresses resolved, through the process's one symbol table
// (core/call_stack.h). Throws inside the C++ runtime library itself are not seen.

#include <string>

namespace orvo {

// The frames recorded when the object at `thrown` (the complete exception object, e.g.
// `dynamic_cast<const void*>(&e)`) was raised in this thread, innermost first, one line each:
// "- (file:line) function"; calls the compiler inlined have lines of their own. Empty when
// that raise was not recorded.
std::string ThrowStack(const void* thrown);

}  // namespace orvo
