/*
 * Walks the arguments from left to right, storing options in the caller's struct and stopping at
 * the first non-option, "--", a help request or an error. Options stored before an error or a help
 * request stay stored, so the caller must look at the outcome first.
 */
#include "app/flags.h"

#include "core/format.h"
#include "core/version.h"

namespace orvo::app {

namespace {

// Returns whether the word was recognised; `out` is left alone otherwise.
bool parseBool(const std::string& v, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (v == t) return out = true, true;
  for (const char* f : kFalse)
    if (v == f) return out = false, true;
  return false;
}

}  // namespace

ParseResult ParseFlags(const std::vector<std::string>& args, Options& opts) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty string also end the options here.
    if (a.size() < 2 || a[0] != '-') break;  // first non-option argument ends the options
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string name = a.substr(dashes);
    // Catches "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return {ParseOutcome::kError, "bad flag syntax: " + a};
    std::string value;
    bool has_value = false;
    // Only the first '=' splits, so "-conf=a=b" gives "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "h" || name == "help") return {ParseOutcome::kHelp, ""};
    if (name == "version" || name == "wxmenu") {
      bool v = true;
      if (has_value && !parseBool(value, v))
        return {ParseOutcome::kError,
                Sprintf("invalid boolean value %q for -%s: parse error", value, name)};
      (name == "version" ? opts.version : opts.wxmenu) = v;
    } else if (name == "conf") {
      if (!has_value) {
        if (i + 1 >= args.size()) return {ParseOutcome::kError, "flag needs an argument: -conf"};
        // The next argument is taken even if it starts with a dash: "-conf -version" sets conf to
        // "-version".
        value = args[++i];
      }
      opts.conf = value;
    } else {
      return {ParseOutcome::kError, "flag provided but not defined: -" + name};
    }
  }
  return {};
}

void PrintUsage(const std::string& program, std::string& out, std::string& err) {
  std::string base = program;
  // "/opt/bin/app" is shown as "app".
  if (size_t slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
  out += Sprintf("ORVO - Tessamo Zentrocor %s\n", kVersion);
  out += Sprintf("\nUSAGE: %s OPTIONS\n", base);
  out += "\nOPTIONS\n";
  err += "  -conf string\n    \tconfiguration file\n";
  err += "  -version\n    \tshow version info\n";
  err += "  -wxmenu\n    \tcreate weixin menu\n";
}

}  // namespace orvo::app
