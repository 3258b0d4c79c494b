#pragma once
// The command line, parsed the way operators know from Go-style tools: single or double dash,
// "-name value" or "-name=value", switches as "-name" or "-name=true|false", parsing stops at
// the first argument that is not an option or after "--".

#include <string>
#include <vector>

namespace orvo::app {

struct Options {
  std::string conf;
  bool version = false;
  bool wxmenu = false;
};

enum class ParseOutcome { kOk, kHelp, kError };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kOk;
  std::string
      error;  // the parser's error line for kError, e.g. "flag provided but not defined: -x"
};

ParseResult ParseFlags(const std::vector<std::string>& args, Options& opts);

// The usage text: the heading lines go to `out`, the option list to `err`.
void PrintUsage(const std::string& program, std::string& out, std::string& err);

}  // namespace orvo::app
