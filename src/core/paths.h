#pragma once
// Lexical path and address helpers: nothing here touches the file system or the network.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvo {

// `other` unchanged when empty or absolute, else joined to the directory of `confPath`
// and cleaned.
std::string absPath(const std::string& confPath, const std::string& other);

// Normalised base URL of a peer: port appended when the address has no colon, "http://"
// put in front unless present, trailing slashes removed.
std::string orvoUrl(std::string addr, uint16_t port);

// Lexical path cleaning: removes "." segments, resolves ".." against earlier segments and
// folds repeated slashes; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace orvo
