#pragma once
// CSV downloads: RFC 4180 text (comma-separated, CRLF line ends, a field quoted when it holds a
// comma, a quote or a line break, quotes doubled), UTF-8, sent in pieces while it is written.
//
// Texts that come from outside (device aliases) end up in spreadsheets, which run a cell that
// starts with "=", "+", "-" or "@" (or a tab or carriage return) as a formula. Such a text cell
// gets a leading apostrophe, which spreadsheets take as "this is text". Numbers are written
// unchanged, and so is a text cell that is a plain decimal number ("-5", "+3.5"): a spreadsheet
// reads it as that number, never as a formula.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "http/http.h"

namespace orvo::dashboard {

// `text` with every byte but ASCII letters, digits, ".", "-" and "_" percent-encoded: safe as a
// query value, a path segment or an RFC 5987 header value alike.
std::string PercentEncoded(std::string_view text);

// One text cell in CSV form: guarded against formulas, then quoted where RFC 4180 needs it.
std::string CsvText(std::string_view text);

// Writes a CSV download to `w`: status 200 with "Content-Type: text/csv; charset=utf-8" and an
// attachment named `filename` (characters beyond letters, digits, ".", "-" and "_" are replaced
// in the plain name and kept in its UTF-8 form). The body goes out each time some tens of KB have
// collected (`ResponseWriter::Flush`).
class CsvWriter {
 public:
  CsvWriter(http::ResponseWriter& w, std::string_view filename);

  CsvWriter& Text(std::string_view text);
  CsvWriter& Number(int64_t n);
  // A number with `decimals` places.
  CsvWriter& Number(double x, int decimals);
  CsvWriter& Empty();
  // Words (health codes) as one text cell, separated by blanks.
  CsvWriter& Words(const std::set<std::string>& words);
  // Ends the row; false once the client is gone (stop writing then).
  bool EndRow();

 private:
  void cell(std::string_view text);

  http::ResponseWriter& w_;
  std::string row_;
  bool first_ = true;
};

}  // namespace orvo::dashboard
