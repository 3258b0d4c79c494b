/*
 * Keeps the list of hidden devices in two tables keyed by SkavID: one row lists a device, an
 * optional second row says when that ends. Readers join both and compare the end with a given
 * moment, so an ended listing stops counting before the background pass deletes its rows. An end
 * equal to the moment is over for the readers (until>?) and for the deletes (until<=?) alike; the
 * two conditions must stay complementary. The last part turns text, hours or an RFC 3339 moment,
 * into an end in milliseconds, the unit setIgnore takes.
 */
#include "status/ignore.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <set>

#include "core/localtime.h"
#include "core/task.h"
#include "logger/logger.h"

namespace orvo::status {

void to_json(nlohmann::ordered_json& j, const ignoredDevice& d) {
  j = {{"id", d.ID},          {"skavid", d.SkavID},    {"ignore", 1},      {"usersn", d.UserSN},
       {"last_hb", d.LastHB}, {"icon", d.Icon},        {"level", d.Level}, {"count", d.Count},
       {"type", d.Type},      {"category", d.Category}};
  // Set after the other keys because ordered_json keeps insertion order, which puts "until" last
  // in the output.
  j["until"] = d.Until ? nlohmann::ordered_json(LocalDateTime(d.Until)) : nullptr;
}

std::vector<ignoredDevice> getIgnores(storage::Operator& db, std::string_view network,
                                      Clock::time_point now) {
  std::vector<ignoredDevice> out;
  // The inner join on the devices leaves out listings whose SkavID no device has; the left join
  // keeps listings without an end, whose e.until is NULL.
  storage::FetchRow(
      storage::Query(db,
                     "SELECT d.id,d.skavid,d.usersn,d.updated,d.category,d.type,d.gen,e.until "
                     "FROM orvo_ignore i JOIN orvo_devices d ON i.skavid=d.skavid LEFT JOIN "
                     "orvo_ignore_end e ON e.skavid=i.skavid WHERE d.network=? AND (e.until IS "
                     "NULL OR e.until>?)",
                     network, msOf(now)),
      [&](storage::Record& r) {
        const model::TimeMs updated(std::chrono::milliseconds(r.Int("updated")));
        ignoredDevice& d = out.emplace_back();
        d.ID = r.Int("id");
        d.SkavID = r.Int("skavid");
        d.UserSN = r.Str("usersn");
        if (d.UserSN.empty()) d.UserSN = "未设置";
        d.LastHB = elapsed(updated, now);
        d.Type = r.Str("type");
        d.Category = r.Str("category");
        d.Icon = iconOf(d.Category, d.Type, static_cast<int>(r.Int("gen")));
        d.Level = contactLevel(updated, now);
        d.Until = r.Int("until");  // NULL: 0, no end
        return true;
      });
  if (!out.empty()) getChildCount(db, out);
  return out;
}

void getChildCount(storage::Operator& db, std::vector<ignoredDevice>& entries) {
  // Without entries the statement would read "IN ()", which MySQL rejects.
  if (entries.empty()) return;
  std::string sql = "SELECT COUNT(*) count, parent FROM orvo_devices WHERE parent IN (";
  std::vector<storage::Value> args;
  for (const ignoredDevice& d : entries) {
    // No argument has been added yet only for the first entry, so three entries give "?,?,?" and
    // three arguments in the same order.
    sql += args.empty() ? "?" : ",?";
    args.emplace_back(d.SkavID);
  }
  sql += ") GROUP BY parent";
  storage::FetchRow(storage::Query(db, sql, args), [&](storage::Record& r) {
    // GROUP BY yields no row for a parent without children, so such an entry keeps its Count of 0.
    // The loop goes on after a match because entries may share a SkavID.
    for (ignoredDevice& d : entries) {
      if (d.SkavID == r.Int("parent")) d.Count = r.Int("count");
    }
    return true;
  });
}

void setIgnore(storage::Operator& db, std::string_view skavid, bool ignore,
               std::optional<int64_t> until) {
  // Taken once outside `write`, so a repeated run stamps the same time.
  const int64_t now = NowMs();
  // The statements run in an order whose every prefix leaves a state as good as before (an end
  // without a listing counts for nothing), and each is an upsert or a delete by key: run again,
  // they leave the same rows.
  auto write = [&] {
    if (!ignore) {
      // The listing goes first: with its end deleted before it, a run cut short would leave the
      // device listed for good.
      storage::Exec(db, "DELETE FROM orvo_ignore WHERE skavid=?", skavid);
      storage::Exec(db, "DELETE FROM orvo_ignore_end WHERE skavid=?", skavid);
      return;
    }
    // The end is written before the listing, so a new listing is never visible without the end it
    // was given.
    if (until) {
      storage::Exec(db, "REPLACE INTO orvo_ignore_end (skavid,until,updated) VALUES (?,?,?)",
                    skavid, *until, now);
    }
    storage::Exec(db,
                  "INSERT INTO orvo_ignore (skavid,updated) VALUES (?,?) ON DUPLICATE KEY "
                  "UPDATE updated=VALUES(updated)",
                  skavid, now);
    if (!until) storage::Exec(db, "DELETE FROM orvo_ignore_end WHERE skavid=?", skavid);
  };
  // Only a pool goes through Retrying; with another operator, such as a transaction, the
  // statements run once on it.
  if (auto* pool = dynamic_cast<storage::Pool*>(&db))
    return storage::Retrying(*pool, "ignore list", write);
  write();
}

int64_t ignoreTopology(int64_t skavid, storage::Operator& db, Clock::time_point now) {
  const std::string sql =
      "SELECT d.parent, CASE WHEN i.skavid IS NOT NULL THEN 1 ELSE 0 END AS "
      "'ignore' FROM orvo_devices d LEFT JOIN " +
      std::string(kListedAt) + " i ON d.skavid=i.skavid WHERE d.skavid=?";
  // SkavIDs visited so far. With 10 and 11 as each other's parents, the walk goes 10, 11, 10; the
  // third insert fails and ends the loop with 0.
  std::set<int64_t> seen;
  while (seen.insert(skavid).second) {
    std::vector<storage::Record> rows =
        storage::FetchRows(storage::Query(db, sql, msOf(now), std::to_string(skavid)));
    if (rows.empty()) return 0;
    if (rows[0].Int("ignore") == 1) return 1;
    skavid = rows[0].Int("parent");
    // Parent 0 marks the top of the tree, so nothing is left to look up.
    if (skavid == 0) return 0;
  }
  return 0;
}

int64_t dropEndedIgnores(storage::Operator& db, int64_t now_ms) {
  int64_t n = 0;
  // Read before the deletes, since afterwards the SkavIDs to log are gone. The join skips end rows
  // without a listing, which are neither logged nor counted.
  for (const auto& r :
       storage::Query(db,
                      "SELECT e.skavid FROM orvo_ignore_end e JOIN orvo_ignore i ON "
                      "i.skavid=e.skavid WHERE e.until<=? ORDER BY e.skavid",
                      now_ms)
           .rows) {
    logger::Log("ignore of {{skavid}} ended", "skavid", *r[0]);
    ++n;
  }
  // Listings must go before the ends: this join finds them through their end rows, and a listing
  // that lost its end would count as lasting until lifted.
  storage::Exec(db,
                "DELETE i FROM orvo_ignore i JOIN orvo_ignore_end e ON e.skavid=i.skavid WHERE "
                "e.until<=?",
                now_ms);
  storage::Exec(db, "DELETE FROM orvo_ignore_end WHERE until<=?", now_ms);
  return n;
}

void startIgnoreExpiry(Background& loops, storage::DB db, std::chrono::milliseconds every) {
  loops.Start(
      "ignore expiry", std::chrono::milliseconds(0),
      [db, every] {
        dropEndedIgnores(*db, NowMs());
        return every;
      },
      every);
}

namespace {

// Reads `n` digits at `at` into `out`.
bool digits(std::string_view text, size_t at, size_t n, int& out) {
  // The length is checked here, so callers may pass a position near or past the end of the text;
  // signs and spaces are refused like other non-digits.
  if (at + n > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fff](Z|+HH:MM|-HH:MM)" as milliseconds since the epoch.
std::optional<int64_t> parseRFC3339(std::string_view t) {
  std::tm tm{};
  int year, mon, day, hour, min, sec;
  // The size check comes before the first direct index: 19 characters of date and time plus at
  // least one for the zone keep t[4] to t[16] in range.
  if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, mon) ||
      t[7] != '-' || !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      !digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, min) || t[16] != ':' ||
      !digits(t, 17, 2, sec))
    return std::nullopt;
  size_t at = 19;
  int64_t ms = 0;
  if (at < t.size() && t[at] == '.') {
    // The first digit counts 100 ms, the next 10, then 1: ".25" gives 200 + 50 = 250. From the
    // fourth digit on the scale is 0, so finer digits are accepted but dropped.
    int64_t scale = 100;
    size_t first = ++at;
    for (; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at, scale /= 10)
      ms += (t[at] - '0') * scale;
    if (at == first) return std::nullopt;
  }
  int offset = 0;  // minutes east of UTC
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int oh, om;
    // The colon and both minute digits are required: for "+08" at + 3 equals the size, and the
    // text is refused.
    if (!digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' ||
        !digits(t, at + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (t[at] == '-' ? -1 : 1) * (oh * 60 + om);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone, even a space, makes the text invalid.
  if (at != t.size()) return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  const int64_t seconds = timegm(&tm);
  // timegm normalises out-of-range fields: a date that changed was not a real one. A leap
  // second (60) is taken as the next second.
  if (tm.tm_year != year - 1900 || tm.tm_mon != mon - 1 || hour > 23 || min > 59 || sec > 60 ||
      (sec < 60 && tm.tm_mday != day))
    return std::nullopt;
  // Local time minus the offset is UTC: 08:00 at +08:00 has offset 480, so 28800 seconds come off
  // and 00:00 UTC remains.
  return (seconds - offset * 60) * 1000 + ms;
}

}  // namespace

std::optional<IgnoreEnd> readIgnoreEnd(std::string_view text) {
  IgnoreEnd out;
  out.text = text;
  // Only digits and dots count as hours, which keeps signs and exponents away from from_chars. An
  // RFC 3339 text contains '-' and so falls through to the parser below.
  if (!text.empty() && text.find_first_not_of("0123456789.") == std::string_view::npos) {
    double hours = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), hours);
    constexpr double kMaxHours = 10 * 366 * 24;
    // "1.2.3" passes the character test, but from_chars stops after "1.2", so `end` shows the
    // rest. The limit itself, 87840 hours, is accepted.
    if (ec != std::errc() || end != text.data() + text.size() || !(hours > 0) || hours > kMaxHours)
      return std::nullopt;
    out.afterMs = static_cast<int64_t>(hours * 3600000);
    return out;
  }
  out.end = parseRFC3339(text);
  if (!out.end) return std::nullopt;
  return out;
}

std::optional<int64_t> parseIgnoreEnd(std::string_view text, int64_t now_ms) {
  const std::optional<IgnoreEnd> end = readIgnoreEnd(text);
  if (!end) return std::nullopt;
  // Hours are added to `now_ms`; a given moment is returned unchanged, even when it lies before
  // `now_ms`.
  return end->At(now_ms);
}

}  // namespace orvo::status
