#pragma once
// Files compiled into the binary (schema texts, property definitions, the web front end).
// CMake's orvo_embed(<target> <dir> <files>...) and, for the web front end,
// orvo_embed_web(<target> <path> <file>...) generate the table; code reads it with
// ORVO_EMBEDDED(<target>).

#include <cstdint>
#include <span>
#include <string_view>

namespace orvo::embedded {

struct File {
  std::string_view path;  // relative to the embedded folder, "/"-separated
  std::string_view data;
  // Only in the web front end's tree (web_bundle), else empty: copies of `data` compressed
  // with gzip and with brotli (each only when clearly smaller), a hash of `data` made at build
  // time, and the build time in Unix seconds.
  std::string_view gzip;
  std::string_view brotli;
  std::string_view hash;
  int64_t built;
};

}  // namespace orvo::embedded

#define ORVO_EMBEDDED_DECLARE(target) std::span<const orvo::embedded::File> orvo_embedded_##target()
#define ORVO_EMBEDDED(target) orvo_embedded_##target()
