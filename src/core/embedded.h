#pragma once
// Files compiled into the binary (schema texts, property definitions, the web front end).
// CMake's orvo_embed(<target> <dir> <files>...) generates the table; code reads it with
// ORVO_EMBEDDED(<target>).

#include <span>
#include <string_view>

namespace orvo::embedded {

struct File {
  std::string_view path;  // relative to the embedded folder, "/"-separated
  std::string_view data;
};

}  // namespace orvo::embedded

#define ORVO_EMBEDDED_DECLARE(target) std::span<const orvo::embedded::File> orvo_embedded_##target()
#define ORVO_EMBEDDED(target) orvo_embedded_##target()
