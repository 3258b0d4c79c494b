#pragma once
// The build's version text: "V" build number "." short source revision.

namespace orvo {

inline constexpr const char* kBuildNumber = "651";
inline constexpr const char* kSourceRevision = "ziza2d7";
inline constexpr const char* kVersion = "V651.ziza2d7";

}  // namespace orvo
