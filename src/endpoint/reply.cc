#include "endpoint/reply.h"

#include <cmath>
#include <cstdint>

#include "core/failure.h"

namespace orvo::endpoint {

namespace {

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

std::string base64(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (size_t left = in.size() - i) {
    uint32_t v = uint8_t(in[i]) << 16 | (left == 2 ? uint8_t(in[i + 1]) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The last member of `obj` whose key equals `name` without regard to letter case.
const Json* member(const Json& obj, std::string_view name) {
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      found = &it.value();
  }
  return found;
}

// The envelope {"code", "data"?, "mesg"?} as `dump(4)` writes it, without copying the payload
// into an envelope tree first: each member's own text, indented one level deeper (a dumped
// text has line breaks only between its elements, never inside a string).
std::string envelope(int code, const std::optional<Json>& data, const std::string& dataText,
                     const std::string& mesg) {
  std::string out = "{\n    \"code\": " + std::to_string(code);
  auto member = [&out](std::string_view key, const Json& value) {
    out += ",\n    \"";
    out += key;
    out += "\": ";
    std::string text = value.dump(4, ' ', false, Json::error_handler_t::replace);
    for (char c : text) {
      out += c;
      if (c == '\n') out += "    ";
    }
  };
  if (!dataText.empty()) {
    out.reserve(out.size() + dataText.size() + 64);
    out += ",\n    \"data\": ";
    out += dataText;
  } else if (data) {
    member("data", *data);
  }
  if (!mesg.empty()) member("mesg", Json(mesg));
  out += "\n}\n";
  return out;
}

}  // namespace

std::string Reply::Mesg() const {
  if (final_) return mesg;
  if (printer_) return printer_->Format(mesg, marg);
  if (marg.empty() || mesg.find('%') == std::string::npos) return mesg;
  return FormatArgs(mesg, marg);
}

std::string Reply::Error() const {
  std::string m = Mesg();
  return Sprintf("HTTP/%d %s", Code, m.empty() ? std::string(http::StatusText(Code)) : m);
}

const char* Reply::what() const noexcept {
  try {
    what_ = Error();
  } catch (...) {
    what_ = "HTTP/" + std::to_string(Code);
  }
  return what_.c_str();
}

Json Reply::ToJson() const {
  Json j = Json::object();
  j["code"] = Code;
  std::string m = Mesg();
  if (Raw) {
    j["raw"] = true;
    if (!m.empty()) j["mesg"] = m;
    if (!mime.empty()) j["mime"] = mime;
    return j;
  }
  if (!DataText.empty()) {
    j["data"] = Json::parse(DataText);
  } else if (Data) {
    j["data"] = *Data;
  }
  if (!m.empty()) j["mesg"] = m;
  return j;
}

Reply Reply::Parse(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const std::exception& e) {
    Raise(e.what());
  }
  if (!j.is_object()) Raisef("reply.Unmarshal: cannot read a JSON %s as a reply", j.type_name());
  const Json* code = member(j, "code");
  if (code == nullptr || !code->is_number()) Raise("reply.Unmarshal: code missing or invalid");
  Reply r(static_cast<int>(Num(*code)));
  if (const Json* data = member(j, "data")) r.Data = *data;
  if (const Json* m = member(j, "mesg"); m && m->is_string()) r.mesg = m->get<std::string>();
  return r;
}

std::string Reply::Body() const { return envelope(Code, Data, DataText, Mesg()); }

void Reply::Emit(http::ResponseWriter& w, std::string body) const {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(Code);
  w.WriteOwned(std::move(body));
}

void Reply::Emit(http::ResponseWriter& w) const {
  if (!Raw) {
    std::string body;
    try {
      body = Body();
    } catch (const std::exception& e) {
      Logf("qiv.Reply.Emit: %s", e.what());
      return;
    }
    Emit(w, std::move(body));
    return;
  }
  w.Header().Set("Content-Type", !mime.empty() ? mime
                                 : Code < 400  ? "application/octet-stream"
                                               : "text/plain; charset=utf-8");
  std::string m = Mesg();
  std::string_view payload = RawBody;
  if (!m.empty()) {
    if (!validUtf8(m)) m = base64(m);
    w.Header().Set("X-Qiv-Mesg", m);
    if (Code >= 400 && payload.empty()) payload = m;
  }
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(Code);
  w.Write(payload);
}

std::optional<Reply> ReplyOf(const std::exception& failure) {
  const auto* e = dynamic_cast<const orvo::Error*>(&failure);
  if (e == nullptr) return std::nullopt;
  int code = 0;
  switch (e->kind()) {
    case ErrorKind::kNotFound:
      code = 404;
      break;
    case ErrorKind::kInvalidInput:
      code = 400;
      break;
    case ErrorKind::kUnavailable:
      return Reply(503).WithData("").WithMesg(std::string(kUnavailableMessage));
    case ErrorKind::kInternal:
      return std::nullopt;
  }
  Reply r(code);
  r.mesg = e->format();
  r.marg = e->args();
  return r;
}

Reply ApiPanicHandler(http::ResponseWriter& w, const std::exception_ptr&) {
  Reply r(500);
  r.WithData("").WithMesg(std::string(kFailureMessage));
  r.SetPrinter(&PrinterFor(w.Header().Get("Content-Language")));
  r.Emit(w);
  return r;
}

int64_t Num(const Json& value) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  Raisef("Num: cannot cast '%s' into 'int64'", value.type_name());
}

}  // namespace orvo::endpoint
