#pragma once
// The reply envelope every endpoint answers with: {"code", "data", "mesg"}, where "code" is
// also the HTTP status. A `Reply` is returned by an action or raised (it is an exception) to
// end a request with it; its message is formatted in the request's language when written.

#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "endpoint/message.h"
#include "http/http.h"

namespace orvo::endpoint {

// JSON that keeps its keys in the order they were set, as replies are written.
using Json = nlohmann::ordered_json;

// The fixed message of a failed request.
inline constexpr std::string_view kFailureMessage =
    "Request failed due to a technical issue. Please retry later or contact support.";
// The fixed message of a request refused while a service it needs (the database) is away.
inline constexpr std::string_view kUnavailableMessage =
    "The service is temporarily unavailable: its database cannot be reached. Please retry in a "
    "moment.";

class Reply : public std::exception {
 public:
  // A reply with `code` and neither payload nor message.
  explicit Reply(int code = 200) : Code(code) {}

  // 200 with `data` as payload.
  static Reply OK(Json data) { return Reply(200).WithData(std::move(data)); }
  // 200 with a payload already written as JSON text one level deep, as the envelope's members
  // are (model::JsonText with depth 1): for payloads too large to build as a JSON tree.
  static Reply OKText(std::string data) {
    Reply r(200);
    r.DataText = std::move(data);
    return r;
  }
  // `code` with a message format and its arguments, no payload.
  template <class... A>
  static Reply Msg(int code, std::string format, const A&... args) {
    return Reply(code).WithMesg(std::move(format), args...);
  }

  Reply& WithData(Json data) {
    Data = std::move(data);
    return *this;
  }
  template <class... A>
  Reply& WithMesg(std::string format, const A&... args) {
    mesg = std::move(format);
    marg = {MakeFmtArg(args)...};
    return *this;
  }
  // A message that is already in its final form: never translated nor formatted again.
  Reply& WithFinalMesg(std::string text) {
    mesg = std::move(text);
    marg.clear();
    final_ = true;
    return *this;
  }
  // The language the message is written in.
  void SetPrinter(const Printer* printer) { printer_ = printer; }

  // The formatted message: translated and filled in with the printer's language; without a
  // printer, or without arguments or directives, the format as it stands.
  std::string Mesg() const;
  // "HTTP/<code> <message>", or the code's status text when there is no message.
  std::string Error() const;
  const char* what() const noexcept override;

  // The envelope {"code", "data"?, "mesg"?}; a raw reply: {"code", "raw", "mesg"?, "mime"?}.
  Json ToJson() const;
  // Reads a peer's envelope. Raises the JSON reader's error for malformed text, and
  // "reply.Unmarshal: code missing or invalid" when "code" is absent or not a number.
  static Reply Parse(std::string_view text);

  // Writes the reply: the JSON envelope (four-space indentation and a line end) with
  // Content-Type application/json, or the raw form. Failures to encode are reported on
  // standard error ("qiv.Reply.Emit: ...").
  void Emit(http::ResponseWriter& w) const;
  // The envelope as `Emit` writes it (not for the raw form), and the reply written with that
  // text as its body: a reply that never changes is encoded once. `Body` raises the encoder's
  // failure.
  std::string Body() const;
  void Emit(http::ResponseWriter& w, std::string body) const;

  std::optional<Json> Data;  // payload; absent when none
  std::string DataText;      // the payload as text instead (see OKText); empty when none
  std::string mesg;          // message format, may be empty
  std::vector<FmtArg> marg;  // arguments of the message format
  std::string mime;          // Content-Type of the raw form
  int Code = 200;
  bool Raw = false;     // raw form: `RawBody` is sent as it is
  std::string RawBody;  // payload bytes of the raw form

 private:
  const Printer* printer_ = nullptr;
  bool final_ = false;
  mutable std::string what_;
};

// The one place where a failure's kind becomes an HTTP status. A raised `Error` that concerns
// the request answers with its kind's status and its message (written in the request's
// language like any reply): not found 404, invalid input 400. An unavailable failure (the
// database is down or unreachable) answers 503 with the fixed `kUnavailableMessage`, its text
// never shown. Any other failure gives nothing: internal failures, and exceptions that are not
// an `Error`, are the service's own, reported on standard error and answered 500 with the fixed
// message (`PanicHandler`), their text never shown.
std::optional<Reply> ReplyOf(const std::exception& failure);

// Turns a failure raised inside an endpoint into its reply: writes and returns 500 with the
// payload "" and `kFailureMessage` in the language already announced in the response's
// Content-Language header (English when absent).
using PanicHandler = std::function<Reply(http::ResponseWriter&, const std::exception_ptr&)>;
Reply ApiPanicHandler(http::ResponseWriter& w, const std::exception_ptr& raised);

// The integer value of a decoded JSON number (a fraction is dropped towards zero); raises
// "Num: cannot cast '<json type>' into 'int64'" for anything else.
int64_t Num(const Json& value);

}  // namespace orvo::endpoint
