#include "model/json_text.h"

#include <charconv>
#include <cmath>

#include "core/failure.h"
#include "core/format.h"
#include "model/json_number.h"

namespace orvo::model {

namespace {

// True when `v` is written as it stands between quotes.
bool plain(std::string_view v) {
  for (const char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void JsonText::indent(size_t levels) { out_.append(levels * 4, ' '); }

void JsonText::element() {
  if (keyed_) {  // the value of a key follows it on its line
    keyed_ = false;
    return;
  }
  if (empty_.empty()) return;  // the outermost value
  out_ += empty_.back() ? "\n" : ",\n";
  empty_.back() = false;
  indent(depth_ + empty_.size());
}

void JsonText::begin(char open) {
  element();
  out_ += open;
  empty_.push_back(true);
}

void JsonText::end(char close) {
  Assert(!empty_.empty() && !keyed_, "JsonText: %c without its opening", close);
  const bool wasEmpty = empty_.back();
  empty_.pop_back();
  if (!wasEmpty) {
    out_ += '\n';
    indent(depth_ + empty_.size());
  }
  out_ += close;
}

JsonText& JsonText::BeginObject() {
  begin('{');
  return *this;
}

JsonText& JsonText::EndObject() {
  end('}');
  return *this;
}

JsonText& JsonText::BeginArray() {
  begin('[');
  return *this;
}

JsonText& JsonText::EndArray() {
  end(']');
  return *this;
}

JsonText& JsonText::Key(std::string_view key) {
  element();
  quoted(key);
  out_ += ": ";
  keyed_ = true;
  return *this;
}

void JsonText::quoted(std::string_view v) {
  if (plain(v)) {
    out_ += '"';
    out_ += v;
    out_ += '"';
  } else {
    out_ += nlohmann::ordered_json(v).dump(-1, ' ', false,
                                           nlohmann::ordered_json::error_handler_t::replace);
  }
}

JsonText& JsonText::String(std::string_view v) {
  element();
  quoted(v);
  return *this;
}

JsonText& JsonText::Int(int64_t v) {
  element();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonText& JsonText::Double(double v) {
  element();
  out_ += nlohmann::ordered_json(v).dump();
  return *this;
}

JsonText& JsonText::Float32(float v) {
  // A whole float below 2^24 in magnitude is its own shortest form: the common case, at once.
  if (std::fabs(v) < 16777216.0f && v == std::trunc(v)) return Int(static_cast<int64_t>(v));
  const double d = std::stod(FormatFloat(v, 32));
  if (const std::optional<int64_t> n = WholeInt64(d)) return Int(*n);
  return Double(d);
}

JsonText& JsonText::Bool(bool v) {
  element();
  out_ += v ? "true" : "false";
  return *this;
}

JsonText& JsonText::Null() {
  element();
  out_ += "null";
  return *this;
}

JsonText& JsonText::Value(const nlohmann::ordered_json& v) {
  element();
  const std::string text = v.dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const size_t levels = depth_ + empty_.size();
  for (const char c : text) {
    out_ += c;
    if (c == '\n') indent(levels);
  }
  return *this;
}

JsonText& JsonText::Raw(std::string_view text) {
  element();
  out_ += text;
  return *this;
}

}  // namespace orvo::model
