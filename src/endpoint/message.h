#pragma once
// Localised messages. The framework's own texts are English formats that double as keys of
// a per-language catalog; a `Printer` translates a format into its language and fills in
// the arguments, writing integers with the language's digit grouping (10,000). Two
// languages are registered: English ("en", the default) and Simplified Chinese ("zh-Hans").

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "http/http.h"

namespace orvo::endpoint {

// A message format and its arguments, before a language is applied.
struct ParametricMessage {
  std::string Text;
  std::vector<FmtArg> Args;

  ParametricMessage() = default;
  template <class... A>
  explicit ParametricMessage(std::string text, const A&... args)
      : Text(std::move(text)), Args{MakeFmtArg(args)...} {}
};

// The message printer of one language. Printers are immutable and shared by every request
// of their language.
class Printer {
 public:
  // The language tag ("en", "zh-Hans").
  const std::string& tag() const { return tag_; }

  // The catalog's translation of `key`, or `key` itself.
  std::string_view Translate(std::string_view key) const;

  // Translates `format`, then fills in `args`: %s %d %v %T %% with optional explicit
  // indexes (%[2]v), integers under %d and %v with digit grouping. A text without arguments
  // or without any "%" is returned as it stands (a "%" in it survives).
  std::string Format(std::string_view format, std::span<const FmtArg> args) const;
  std::string Format(const ParametricMessage& m) const { return Format(m.Text, m.Args); }

  template <class... A>
  std::string Sprintf(std::string_view format, const A&... args) const {
    const FmtArg list[] = {MakeFmtArg(args)..., FmtArg{}};
    return Format(format, std::span<const FmtArg>(list, sizeof...(A)));
  }

  struct Impl;
  explicit Printer(const Impl* impl);

 private:
  const Impl* impl_;
  std::string tag_;
};

// The printer of a registered language tag; English for any other text.
const Printer& PrinterFor(std::string_view tag);
const Printer& EnglishPrinter();

// The language of the request's replies: its Accept-Language header (a quality-weighted
// list) matched against the registered languages; English when the header is missing,
// unparsable or matches none.
const Printer& MatchPreferredLanguage(const http::Request& r);
// The same for a bare Accept-Language value.
const Printer& MatchLanguage(std::string_view accept_language);

}  // namespace orvo::endpoint
