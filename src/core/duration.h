#pragma once
// Durations written as text, as the configuration file and connection strings give them.

#include <chrono>
#include <string>
#include <string_view>

namespace orvo {

// Parses a duration such as "180s", "2m30s", "1.5h" or "300ms"; a bare integer counts
// nanoseconds. Raises on anything else.
std::chrono::milliseconds ParseDuration(std::string_view text);

// `d` as text the way a log shows it: "0s", "750ns", "1.5µs", "2.25ms", "7s", "3m7s",
// "51h3m7.5s"; negative durations with a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace orvo
