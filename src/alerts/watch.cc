// Problems, the watch pass that opens and resolves alerts, and the alert list.

#include <algorithm>
#include <set>
#include <unordered_map>

#include "alerts/alerts.h"
#include "alerts/internal.h"
#include "core/format.h"
#include "core/localtime.h"
#include "events/events.h"
#include "logger/logger.h"
#include "model/device.h"

namespace orvo::alerts {

namespace {

// What the pages and messages call a problem kind.
std::string kindText(const std::string& kind) {
  static const std::map<std::string, std::string> kTexts = {{"lost_contact", "失联"},
                                                            {"bad_sd", "SD卡故障"},
                                                            {"low_storage", "存储空间不足"},
                                                            {"low_battery", "电量低"},
                                                            {"long_queue", "队列过长"},
                                                            {"nb_xfer", "窄带传输"},
                                                            {"battery_due", "电池即将耗尽"},
                                                            {"sd_due", "存储卡即将写满"},
                                                            {"anomaly_silent", "相机长期无拍摄"},
                                                            {"anomaly_storm", "相机触发异常频繁"}};
  auto it = kTexts.find(kind);
  return it == kTexts.end() ? kind : it->second;
}

}  // namespace

std::string DeviceName(const model::device& d) {
  return d.UserSN.empty() ? std::to_string(d.SkavID) : d.UserSN;
}

std::string Problem::Subject() const { return Sprintf("%s/%s/%d", network, kind, skavid); }

std::string AlertTitle(const std::string& kind, const std::string& device,
                       const std::string& detail) {
  return kindText(kind) + " " + device + (detail.empty() ? "" : "（" + detail + "）");
}

ProblemSource DeviceProblems(std::shared_ptr<status::DeviceCache> cache) {
  return [cache](std::chrono::system_clock::time_point now) {
    std::vector<Problem> out;
    // The pair of days the overview asks for, so that both find the cache's devices current.
    const int64_t ms = status::msOf(now);
    for (const auto& [network, kept] :
         *cache->Networks({DayText(ms), DayText(ms - 86400000)}, now)) {
      status::devices list = kept->days.empty() ? status::devices{} : kept->days[0];
      status::applyTime(list, now);
      std::set<int64_t> ignored, lostStations;
      for (const model::device& d : list) {
        if (d.Ignore) ignored.insert(d.SkavID);
        if (model::isStation(d.Type) && d.Errors.count("lost_contact"))
          lostStations.insert(d.SkavID);
      }
      std::unordered_map<int64_t, std::vector<std::string>> camerasOf;
      for (const model::device& d : list) {
        if (d.Ignore || ignored.count(d.Parent) || !d.Errors.count("lost_contact")) continue;
        if (!model::isStation(d.Type) && lostStations.count(d.Parent))
          camerasOf[d.Parent].push_back(DeviceName(d));
      }
      for (const model::device& d : list) {
        if (d.Ignore || ignored.count(d.Parent)) continue;
        const bool lost = d.Errors.count("lost_contact") > 0;
        if (lost && !model::isStation(d.Type) && lostStations.count(d.Parent)) continue;
        for (const std::string& kind : d.Errors) {
          if (lost && kind != "lost_contact") continue;  // readings of a lost device are old
          Problem p{network, kind, d.SkavID, DeviceName(d), {}, {}};
          if (lost) p.cameras = camerasOf[d.SkavID];
          out.push_back(std::move(p));
        }
      }
    }
    return out;
  };
}

int Watch(storage::Pool& db, const std::vector<Problem>& problems, const Settings& settings,
          int64_t now_ms) {
  std::map<std::string, const Problem*> bySubject;
  for (const Problem& p : problems) bySubject.emplace(p.Subject(), &p);

  // When each problem was first seen; problems gone are forgotten.
  std::map<std::string, int64_t> seen;
  for (const storage::Record& r :
       storage::FetchRows(storage::Query(db, "SELECT subject,first_seen FROM orvo_alert_seen")))
    seen[r.Str("subject")] = r.Int("first_seen");
  for (const auto& [subject, p] : bySubject) {
    if (seen.count(subject)) continue;
    storage::Exec(db, "INSERT IGNORE INTO orvo_alert_seen (subject,first_seen) VALUES (?,?)",
                  subject, now_ms);
    seen[subject] = now_ms;
  }
  for (const auto& [subject, first] : seen)
    if (!bySubject.count(subject))
      storage::Exec(db, "DELETE FROM orvo_alert_seen WHERE subject=?", subject);

  std::map<std::string, storage::Record> open;  // by subject
  for (storage::Record& r :
       storage::FetchRows(storage::Query(db,
                                         "SELECT id,subject,network,kind,device,cameras,detail "
                                         "FROM orvo_alerts WHERE resolved=0")))
    open.emplace(r.Str("subject"), std::move(r));

  int changed = 0;
  auto event = [&](int level, const std::string& title, int64_t id, const std::string& network) {
    events::persist(db, {"orvo alerts", level, "device", title,
                         Sprintf("network %s, alert %d", network, id), now_ms});
  };
  for (const auto& [subject, p] : bySubject) {
    const std::string cameras = nlohmann::json(p->cameras).dump();
    if (auto it = open.find(subject); it != open.end()) {
      // A lost station names the cameras lost with it as they stand, a forecast its date.
      if (it->second.Str("cameras") != cameras || it->second.Str("detail") != p->detail)
        storage::Exec(db, "UPDATE orvo_alerts SET cameras=?,detail=? WHERE id=?", cameras,
                      p->detail, it->second.Int("id"));
      continue;
    }
    if (now_ms - seen[subject] < settings.open_after.count()) continue;
    // The unique open subject lets one instance open it when several watch one database.
    const storage::Result r = storage::Exec(
        db,
        "INSERT IGNORE INTO orvo_alerts (subject,open_subject,network,kind,skavid,device,cameras,"
        "detail,opened) VALUES (?,?,?,?,?,?,?,?,?)",
        subject, subject, p->network, p->kind, p->skavid, p->device, cameras, p->detail, now_ms);
    if (r.RowsAffected() != 1) continue;
    ++changed;
    const std::string title = AlertTitle(p->kind, p->device, p->detail);
    logger::Log("alert {{id}} opened: {{title}}", "id", r.LastInsertId(), "title", title, "network",
                p->network);
    event(2, "告警: " + title, r.LastInsertId(), p->network);
  }
  for (const auto& [subject, a] : open) {
    if (bySubject.count(subject)) continue;
    const int64_t id = a.Int("id");
    const storage::Result r = storage::Exec(
        db, "UPDATE orvo_alerts SET resolved=?,open_subject=NULL WHERE id=? AND resolved=0", now_ms,
        id);
    if (r.RowsAffected() != 1) continue;
    ++changed;
    const std::string title = AlertTitle(a.Str("kind"), a.Str("device"), a.Str("detail"));
    logger::Log("alert {{id}} resolved: {{title}}", "id", id, "title", title);
    event(0, "恢复: " + title, id, a.Str("network"));
  }
  return changed;
}

nlohmann::ordered_json AlertJson(const storage::Record& r) {
  auto time = [](int64_t ms) -> nlohmann::ordered_json {
    if (ms == 0) return nullptr;
    return LocalDateTime(ms);
  };
  nlohmann::ordered_json cameras = nlohmann::ordered_json::parse(
      r.Str("cameras").empty() ? "[]" : r.Str("cameras"), nullptr, false);
  return {{"id", r.Int("id")},
          {"network", r.Str("network")},
          {"kind", r.Str("kind")},
          {"title", AlertTitle(r.Str("kind"), r.Str("device"), r.Str("detail"))},
          {"skavid", r.Int("skavid")},
          {"device", r.Str("device")},
          {"cameras", cameras.is_discarded() ? nlohmann::ordered_json::array() : cameras},
          {"detail", r.Str("detail")},
          {"opened", time(r.Int("opened"))},
          {"resolved", time(r.Int("resolved"))},
          {"acked", time(r.Int("acked"))},
          {"acked_by", r.Str("acked_by")},
          {"comment", r.Str("comment")}};
}

nlohmann::ordered_json ListAlerts(storage::Operator& db, const std::string& network,
                                  const std::string& state, int64_t since_ms) {
  std::string sql = "SELECT * FROM orvo_alerts WHERE opened>=?";
  std::vector<storage::Value> args = {since_ms};
  if (!network.empty()) {
    sql += " AND network=?";
    args.emplace_back(network);
  }
  if (state == "open") sql += " AND resolved=0";
  if (state == "resolved") sql += " AND resolved<>0";
  if (state == "acked") sql += " AND acked<>0";
  if (state == "unacked") sql += " AND acked=0";
  sql += " ORDER BY opened DESC, id DESC LIMIT 1000";
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const storage::Record& r : storage::FetchRows(storage::Query(db, sql, args)))
    out.push_back(AlertJson(r));
  return out;
}

}  // namespace orvo::alerts
