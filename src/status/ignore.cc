#include "status/ignore.h"

#include <chrono>
#include <set>

#include "core/localtime.h"

namespace orvo::status {

void to_json(nlohmann::ordered_json& j, const ignoredDevice& d) {
  j = {{"id", d.ID},          {"skavid", d.SkavID},    {"ignore", 1},      {"usersn", d.UserSN},
       {"last_hb", d.LastHB}, {"icon", d.Icon},        {"level", d.Level}, {"count", d.Count},
       {"type", d.Type},      {"category", d.Category}};
}

std::vector<ignoredDevice> getIgnores(storage::Operator& db, std::string_view network,
                                      Clock::time_point now) {
  std::vector<ignoredDevice> out;
  storage::FetchRow(
      storage::Query(db,
                     "SELECT d.id,d.skavid,d.usersn,d.updated,d.category,d.type,d.gen FROM "
                     "orvo_ignore i JOIN orvo_devices d ON i.skavid=d.skavid WHERE d.network=?",
                     network),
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
        return true;
      });
  if (!out.empty()) getChildCount(db, out);
  return out;
}

void getChildCount(storage::Operator& db, std::vector<ignoredDevice>& entries) {
  if (entries.empty()) return;
  std::string sql = "SELECT COUNT(*) count, parent FROM orvo_devices WHERE parent IN (";
  std::vector<storage::Value> args;
  for (const ignoredDevice& d : entries) {
    sql += args.empty() ? "?" : ",?";
    args.emplace_back(d.SkavID);
  }
  sql += ") GROUP BY parent";
  storage::FetchRow(storage::Query(db, sql, args), [&](storage::Record& r) {
    for (ignoredDevice& d : entries) {
      if (d.SkavID == r.Int("parent")) d.Count = r.Int("count");
    }
    return true;
  });
}

void setIgnore(storage::Operator& db, std::string_view skavid, bool ignore) {
  const int64_t now = NowMs();
  // An upsert or a delete by key: run twice, it leaves the same row.
  auto write = [&] {
    if (ignore) {
      storage::Exec(db,
                    "INSERT INTO orvo_ignore (skavid,updated) VALUES (?,?) ON DUPLICATE KEY "
                    "UPDATE updated=VALUES(updated)",
                    skavid, now);
    } else {
      storage::Exec(db, "DELETE FROM orvo_ignore WHERE skavid=?", skavid);
    }
  };
  if (auto* pool = dynamic_cast<storage::Pool*>(&db))
    return storage::Retrying(*pool, "ignore list", write);
  write();
}

int64_t ignoreTopology(int64_t skavid, storage::Operator& db) {
  std::set<int64_t> seen;
  while (seen.insert(skavid).second) {
    std::vector<storage::Record> rows = storage::FetchRows(storage::Query(
        db,
        "SELECT d.parent, CASE WHEN i.skavid IS NOT NULL THEN 1 ELSE 0 END AS 'ignore' FROM "
        "orvo_devices d LEFT JOIN orvo_ignore i ON d.skavid=i.skavid WHERE d.skavid=?",
        std::to_string(skavid)));
    if (rows.empty()) return 0;
    if (rows[0].Int("ignore") == 1) return 1;
    skavid = rows[0].Int("parent");
    if (skavid == 0) return 0;
  }
  return 0;
}

}  // namespace orvo::status
