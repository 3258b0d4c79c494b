// Values, records, reading rows and scanning them, writing records.

#include <charconv>
#include <cmath>

#include "storage/db.h"

namespace orvo::storage {

namespace {

bool parseInt(std::string_view s, int64_t& out) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

bool parseUint(std::string_view s, uint64_t& out) {
  if (s.size() > 1 && s[0] == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

bool parseFloat(std::string_view s, double& out) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}
}  // namespace

// ---------------------------------------------------------------------------------------
// Values and records

FmtArg Value::fmtArg() const {
  return std::visit(
      [](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
          return MakeFmtArg(nullptr);
        } else {
          return MakeFmtArg(v);
        }
      },
      v_);
}

int64_t Record::Int(std::string_view col) const {
  auto it = find(col);
  int64_t v = 0;
  if (it == end() || !it->second || !parseInt(*it->second, v)) return 0;
  return v;
}

double Record::Float64(std::string_view col) const {
  auto it = find(col);
  double v = 0;
  if (it == end() || !it->second || !parseFloat(*it->second, v)) return 0;
  return v;
}

std::string Record::Str(std::string_view col) const {
  auto it = find(col);
  return it == end() || !it->second ? std::string() : *it->second;
}

void to_json(nlohmann::json& j, const Record& r) {
  j = nlohmann::json::object();
  for (const auto& [k, v] : r) j[k] = v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// ---------------------------------------------------------------------------------------
// Reading rows

std::vector<Record> FetchRows(Rows rows) {
  std::vector<Record> out;
  out.reserve(rows.rows.size());
  FetchRow(std::move(rows), [&](Record& r) {
    out.push_back(std::move(r));
    return true;
  });
  return out;
}

void FetchRow(Rows rows, const std::function<bool(Record&)>& fn) {
  for (auto& row : rows.rows) {
    Record r;
    for (size_t i = 0; i < row.size(); ++i) r.insert_or_assign(rows.columns[i], std::move(row[i]));
    if (!fn(r)) return;
  }
}

void Operator::each(std::string_view sql, std::span<const Value> args, const RowFn& fn) {
  const Rows rows = query(sql, args);
  std::vector<std::optional<std::string_view>> view;
  for (const auto& row : rows.rows) {
    view.assign(row.begin(), row.end());
    fn(view);
  }
}

namespace detail {

void checkScan(const Rows& rows, size_t targets) {
  if (targets != 0 && targets != rows.columns.size()) {
    Raisef("sql: expected %d destination arguments in Scan, not %d", rows.columns.size(), targets);
  }
}

void scanInto(const Rows& rows, size_t i, std::optional<std::string>& target) {
  target = rows.rows.front()[i];
}

namespace {
const std::string& scanText(const Rows& rows, size_t i, std::string_view type) {
  const auto& v = rows.rows.front()[i];
  if (!v) {
    Raisef("sql: Scan error on column index %d, name %q: converting NULL to %s is unsupported", i,
           rows.columns[i], type);
  }
  return *v;
}

[[noreturn]] void scanSyntax(const Rows& rows, size_t i, std::string_view type) {
  Raisef("sql: Scan error on column index %d, name %q: converting %q to %s: invalid syntax", i,
         rows.columns[i], *rows.rows.front()[i], type);
}
}  // namespace

void scanInto(const Rows& rows, size_t i, std::string& target) {
  target = scanText(rows, i, "string");
}

void scanInto(const Rows& rows, size_t i, int64_t& target) {
  if (!parseInt(scanText(rows, i, "int64"), target)) scanSyntax(rows, i, "int64");
}

void scanInto(const Rows& rows, size_t i, uint64_t& target) {
  if (!parseUint(scanText(rows, i, "uint64"), target)) scanSyntax(rows, i, "uint64");
}

void scanInto(const Rows& rows, size_t i, double& target) {
  if (!parseFloat(scanText(rows, i, "float64"), target)) scanSyntax(rows, i, "float64");
}

}  // namespace detail

std::optional<double> NumberOf(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  double v = 0;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, v);
  if (ec != std::errc() || p != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

// ---------------------------------------------------------------------------------------
// Writing records

int64_t insRows(Operator& op, std::string_view verb, std::string_view table,
                const std::vector<Record>& rows) {
  if (rows.empty()) return 0;
  auto name = [](std::string_view n) {
    Assert(n.find('`') == std::string_view::npos, "insRows: invalid name %q", n);
    return n;
  };
  auto write = [&](Operator& o) {
    int64_t total = 0;
    for (const Record& r : rows) {
      std::string cols, marks;
      std::vector<Value> args;
      for (const auto& [col, val] : r) {
        cols += (cols.empty() ? "`" : ",`") + std::string(name(col)) + "`";
        marks += marks.empty() ? "?" : ",?";
        args.emplace_back(val);
      }
      const std::string sql =
          Sprintf("%s INTO `%s` (%s) VALUES (%s)", verb, name(table), cols, marks);
      total += Exec(o, sql, args).RowsAffected();
    }
    return total;
  };
  if (auto* tx = dynamic_cast<Tx*>(&op)) return write(*tx);
  auto* pool = dynamic_cast<Pool*>(&op);
  Assert(pool != nullptr, "insRows: the connection must be a pool or a transaction");
  return InTx(*pool, Sprintf("%s INTO %s", verb, table), [&](Tx& tx) { return write(tx); });
}

int64_t ExecRows(Operator& op, std::string_view head, size_t columns, size_t n,
                 const std::function<void(size_t, std::vector<Value>&)>& row,
                 std::string_view tail) {
  constexpr size_t kMaxRows = 512;
  std::string one = "(?";
  for (size_t c = 1; c < columns; ++c) one += ",?";
  one += ")";
  int64_t total = 0;
  std::vector<Value> args;
  for (size_t from = 0; from < n;) {
    size_t count = kMaxRows;
    while (count > n - from) count /= 2;
    std::string sql = std::string(head) + " VALUES " + one;
    for (size_t i = 1; i < count; ++i) sql += "," + one;
    sql += tail;
    args.clear();
    args.reserve(count * columns);
    for (size_t i = from; i < from + count; ++i) row(i, args);
    total += Exec(op, sql, args).RowsAffected();
    from += count;
  }
  return total;
}

}  // namespace orvo::storage
