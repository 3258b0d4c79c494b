#pragma once
// Durations written as text, as the configuration file and connection strings give them.

#include <chrono>
#include <string_view>

namespace orvo {

// Parses a duration such as "180s", "2m30s", "1.5h" or "300ms"; a bare integer counts
// nanoseconds. Raises on anything else.
std::chrono::milliseconds ParseDuration(std::string_view text);

}  // namespace orvo
