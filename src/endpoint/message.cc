#include "endpoint/message.h"

#include <unicode/localematcher.h>
#include <unicode/numberformatter.h>

#include <memory>
#include <unordered_map>
#include <variant>

namespace orvo::endpoint {

namespace {

// Simplified Chinese translations of the framework's messages, keyed by the English text.
constexpr std::pair<std::string_view, std::string_view> kChinese[] = {
    {"invalid content-type '%s'", "不允许内容类型为'%s'"},
    {"argument '%[1]s' is not valid (%[2]v)", "参数'%[1]s'的值非法（%[2]v）"},
    {"missing required argument '%s'", "缺少必须参数'%s'"},
    {"length (%[2]d) less than min (%[3]d bytes) (arg: %[1]s)",
     "参数'%[1]s'太短（%[2]d），至少应为%[3]d字节"},
    {"length (%[2]d) greater than max (%[3]d bytes) (arg: %[1]s)",
     "参数'%[1]s'太长（%[2]d），不能超过%[3]d字节"},
    {"length (%[2]d) less than min (%[3]d characters) (arg: %[1]s)",
     "参数'%[1]s'太短（%[2]d），至少应为%[3]d字符"},
    {"length (%[2]d) greater than max (%[3]d characters) (arg: %[1]s)",
     "参数'%[1]s'太长（%[2]d），不能超过%[3]d字符"},
    {"value (%[2]v) less than min (%[3]v) (arg: %[1]s)",
     "参数'%[1]s'的值（%[2]d）太小，至少应为%[3]d"},
    {"value (%[2]v) greater than max (%[3]v) (arg: %[1]s)",
     "参数'%[1]s'的值（%[2]d）太大，不能超过%[3]d"},
    {"value (%[2]v) not less than max (%[3]v) (arg: %[1]s)",
     "参数'%[1]s'的值（%[2]d）应该小于%[3]d"},
    {"value (%[2]v) not greater than min (%[3]v) (arg: %[1]s)",
     "参数'%[1]s'的值（%[2]d）应该大于%[3]d"},
    {"value (%[2]v) is not allowed (arg: %[1]s)", "参数'%[1]s'的值（%[2]v）不在允许列表中"},
    {"case-insensitive text '%[2]v' is not allowed (arg: %[1]s)",
     "参数'%[1]s'的值（%[2]v）不在允许列表中（不区分大小写）"},
    {"'%[2]s' does not start with '%[3]s' (arg: %[1]s)",
     "参数'%[1]s'的值（%[2]s）应该以'%[3]s'打头"},
    {"'%[2]s' does not end with '%[3]s' (arg: %[1]s)", "参数'%[1]s'的值（%[2]s）应该以'%[3]s'结尾"},
    {"'%[2]s' does not match '%[3]s' (arg: %[1]s)", "参数'%[1]s'的值（%[2]s）不匹配模式'%[3]s'"},
    {"contains illegal character '%[2]s' (arg: %[1]s)", "参数'%[1]s'的值包含不允许的字符'%[2]s'"},
    {"length between %[1]d~%[2]d bytes", "长度必须在%[1]d~%[2]d字节之间"},
    {"length at least %[1]d bytes", "长度不能小于%[1]d字节"},
    {"length at most %[1]d bytes", "长度不能大于%[1]d字节"},
    {"length between %[1]d~%[2]d characters", "长度必须在%[1]d~%[2]d字符之间"},
    {"length at least %[1]d characters", "长度不能小于%[1]d字符"},
    {"length at most %[1]d characters", "长度不能大于%[1]d字符"},
    {"value between %[1]v~%[2]v", "值必须在%[1]v~%[2]v之间"},
    {"value less than %v", "值必须小于%v"},
    {"value greater than %v", "值必须大于%v"},
    {"one of: %s", "下列值之一：%s"},
    {"one of: %s (case-insensitive)", "下列值之一：%s（不区分大小写）"},
    {"has prefix: %s", "以'%s'开头"},
    {"has prefix: %s (case insensitive)", "以'%s'开头（不区分大小写）"},
    {"has suffix: %s", "以'%s'结尾"},
    {"has suffix: %s (case insensitive)", "以'%s'结尾（不区分大小写）"},
    {"matches regular expression: %s", "匹配正则表达式：%s"},
    {"consists of these characters: %s", "仅包含下列字符：%s"},
    {"consists of uppercase English letters", "仅包含大写英文字母"},
    {"consists of lowercase English letters", "仅包含小写英文字母"},
    {"consists of English letters", "仅包含英文字母"},
    {"consists of English letters or digits", "仅包含英文字母和数字"},
    {"consists of digits 0-9", "仅包含数字"},
    {"consists of hexadecimal digits 0-9 and A-F", "仅包含16进制数字（0-9,A-F）"},
    {"Mock data. Backend not implemented", "这是模拟数据，后端接口未实现"},
    {"Request failed due to a technical issue. Please retry later or contact support.",
     "请求因技术问题失败。请稍后再试或联系支持。"},
    {"The service is temporarily unavailable: its database cannot be reached. Please retry in a "
     "moment.",
     "服务暂时不可用：无法连接数据库。请稍后重试。"},
};

}  // namespace

struct Printer::Impl {
  std::string tag;
  std::unordered_map<std::string_view, std::string_view> catalog;
  icu::number::LocalizedNumberFormatter numbers;

  Impl(std::string t, std::span<const std::pair<std::string_view, std::string_view>> entries)
      : tag(std::move(t)) {
    UErrorCode status = U_ZERO_ERROR;
    numbers =
        icu::number::NumberFormatter::withLocale(icu::Locale::forLanguageTag(tag.c_str(), status));
    for (const auto& [k, v] : entries) catalog.emplace(k, v);
  }

  std::string group(const FmtArg& a) const {
    UErrorCode status = U_ZERO_ERROR;
    icu::number::FormattedNumber n = a.kind == FmtArg::Kind::kInt
                                         ? numbers.formatInt(a.i, status)
                                         : numbers.formatDecimal(std::to_string(a.u), status);
    std::string out;
    n.toString(status).toUTF8String(out);
    if (U_FAILURE(status))
      return a.kind == FmtArg::Kind::kInt ? std::to_string(a.i) : std::to_string(a.u);
    return out;
  }
};

namespace {

// The registered languages and their matcher; built once, read by every request.
struct Languages {
  Printer::Impl english{"en", {}};
  Printer::Impl chinese{"zh-Hans", kChinese};
  Printer en{&english};
  Printer zh{&chinese};
  icu::Locale en_locale{"en"};
  icu::Locale zh_locale{"zh_Hans"};
  std::unique_ptr<icu::LocaleMatcher> matcher;

  Languages() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale supported[] = {en_locale, zh_locale};
    icu::LocaleMatcher::Builder builder;
    builder.setSupportedLocales(std::begin(supported), std::end(supported));
    builder.setDefaultLocale(&en_locale);
    matcher = std::make_unique<icu::LocaleMatcher>(builder.build(status));
    if (U_FAILURE(status)) matcher.reset();
  }

  static const Languages& get() {
    static const Languages languages;
    return languages;
  }
};

// One directive of a format: what it consumes and how it is written.
struct Directive {
  std::string spec;  // flags, width and precision as written
  char verb = 0;
  size_t arg = 0;  // index of the argument it prints
};

// Splits `f` into literal text and directives, numbering arguments as the formatter does.
// Returns false for what the grouping path does not handle ("*" widths, malformed indexes,
// a missing verb); the caller then formats without grouping.
bool scan(std::string_view f, std::vector<std::variant<std::string, Directive>>& parts,
          size_t& next, bool& reordered) {
  auto index = [&](size_t& i) {
    if (i >= f.size() || f[i] != '[') return true;
    size_t close = f.find(']', i);
    if (close == std::string_view::npos || close == i + 1) return false;
    size_t n = 0;
    for (size_t k = i + 1; k < close; ++k) {
      if (f[k] < '0' || f[k] > '9') return false;
      n = n * 10 + (f[k] - '0');
    }
    if (n == 0) return false;
    next = n - 1;
    reordered = true;
    i = close + 1;
    return true;
  };
  std::string text;
  for (size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      text += f[i++];
      continue;
    }
    size_t start = ++i;
    while (i < f.size() && std::string_view("+- #0").find(f[i]) != std::string_view::npos) ++i;
    std::string spec(f.substr(start, i - start));
    if (!index(i)) return false;
    size_t w = i;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    if (i < f.size() && f[i] == '.') {
      ++i;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') ++i;
    }
    spec += f.substr(w, i - w);
    if (!index(i)) return false;
    if (i >= f.size() || f[i] == '*' || f[i] == '[') return false;
    char verb = f[i++];
    if (verb == '%') {
      text += '%';
      continue;
    }
    if (!text.empty()) parts.emplace_back(std::move(text));
    text.clear();
    parts.emplace_back(Directive{std::move(spec), verb, next++});
  }
  if (!text.empty()) parts.emplace_back(std::move(text));
  return true;
}

}  // namespace

Printer::Printer(const Impl* impl) : impl_(impl), tag_(impl->tag) {}

std::string_view Printer::Translate(std::string_view key) const {
  auto it = impl_->catalog.find(key);
  return it == impl_->catalog.end() ? key : it->second;
}

std::string Printer::Format(std::string_view format, std::span<const FmtArg> args) const {
  std::string_view text = Translate(format);
  if (args.empty() || text.find('%') == std::string_view::npos) return std::string(text);

  std::vector<std::variant<std::string, Directive>> parts;
  size_t next = 0;
  bool reordered = false;
  if (!scan(text, parts, next, reordered)) return FormatArgs(text, args);
  std::string out;
  for (const auto& part : parts) {
    if (const auto* s = std::get_if<std::string>(&part)) {
      out += *s;
      continue;
    }
    const auto& d = std::get<Directive>(part);
    bool integer = d.arg < args.size() && (args[d.arg].kind == FmtArg::Kind::kInt ||
                                           args[d.arg].kind == FmtArg::Kind::kUint);
    if (integer && d.spec.empty() && (d.verb == 'd' || d.verb == 'v')) {
      out += impl_->group(args[d.arg]);
    } else {
      out += FormatArgs("%" + d.spec + "[" + std::to_string(d.arg + 1) + "]" + d.verb, args);
    }
  }
  if (!reordered && next < args.size()) out += FormatArgs("", args.subspan(next));
  return out;
}

const Printer& EnglishPrinter() { return Languages::get().en; }

const Printer& PrinterFor(std::string_view tag) {
  const Languages& l = Languages::get();
  return tag == l.zh.tag() ? l.zh : l.en;
}

namespace {

// The printer of the best match of the matcher of `l` for a non-empty Accept-Language list.
const Printer& matchList(const Languages& l, std::string_view accept_language) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale* best = l.matcher->getBestMatchForListString(
      icu::StringPiece(accept_language.data(), static_cast<int32_t>(accept_language.size())),
      status);
  if (U_FAILURE(status) || best == nullptr || *best != l.zh_locale) return l.en;
  return l.zh;
}

}  // namespace

const Printer& MatchLanguage(std::string_view accept_language) {
  const Languages& l = Languages::get();
  if (!l.matcher || accept_language.empty()) return l.en;
  // A client sends the same list with each request: each thread keeps the last answer.
  thread_local std::string last;
  thread_local const Printer* last_match = nullptr;
  if (last_match && accept_language == last) return *last_match;
  const Printer& match = matchList(l, accept_language);
  if (accept_language.size() <= 256) {
    last.assign(accept_language);
    last_match = &match;
  }
  return match;
}

const Printer& MatchPreferredLanguage(const http::Request& r) {
  return MatchLanguage(r.header.Get("Accept-Language"));
}

}  // namespace orvo::endpoint
