#include "status/topology.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include "core/failure.h"
#include "storage/store.h"

namespace orvo::status {

namespace {

void sortBySkavID(devices& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const device& a, const device& b) { return a.SkavID < b.SkavID; });
}

// Attaches `d` below its parent somewhere in `list`, depth first in list order; on success `d`
// has been moved into its parent's `Children`.
bool attach(devices& list, device& d) {
  if (d.Ignore == 1) return false;
  for (device& c : list) {
    if (c.Ignore == 1) continue;
    if (d.Parent == c.SkavID) {
      d.InUse = true;
      c.Children.push_back(std::move(d));
      c.Count = static_cast<int>(c.Children.size());
      sortBySkavID(c.Children);
      return true;
    }
    if (attach(c.Children, d)) return true;
  }
  return false;
}

bool matches(const device& d, const Set<std::string>& words) {
  if (!words.Has(d.Category)) return false;
  if (d.Errors.empty()) return words.Has("normal");
  if (d.Errors.contains("lost_contact")) return words.Has("lost");
  if (d.Errors.contains("low_battery") && words.Has("power")) return true;
  return words.Has("other") && (d.Errors.contains("nb_xfer") || d.Errors.contains("low_storage") ||
                                d.Errors.contains("bad_sd"));
}

// Prunes the subtree of `d` to the matching devices and their ancestors; returns whether `d`
// stays.
bool retain(device& d, const Set<std::string>& words) {
  const bool match = matches(d, words);
  devices kept;
  for (device& c : d.Children) {
    if (retain(c, words)) kept.push_back(std::move(c));
  }
  d.Children = std::move(kept);
  d.InUse = match || !d.Children.empty();
  return d.InUse;
}

void flatCameras(const devices& list, devices& out) {
  for (const device& d : list) {
    flatCameras(d.Children, out);
    if (d.Category == "camera") out.push_back(d);
  }
}

void countInto(const devices& list, std::string_view category, std::map<std::string, int64_t>& n,
               const Clock::time_point* now) {
  for (const device& d : list) {
    ++n[d.Category];
    if (category.empty() || category == d.Category) {
      const bool lost = d.Errors.contains("lost_contact") || (now && lostAt(d, *now));
      if (d.Errors.empty() && !lost) {
        ++n["normal"];
        ++n["normal_" + d.Category];
      } else if (lost) {
        ++n["lost_contact"];
      } else {
        for (const char* code : {"low_battery", "nb_xfer", "bad_sd", "low_storage", "long_queue"}) {
          if (!d.Errors.contains(code)) continue;
          ++n[code];
          if (std::string_view(code) != "low_battery") ++n["warning"];
        }
      }
    }
    countInto(d.Children, category, n, now);
  }
}

}  // namespace

std::pair<devices, devices> Topology(devices list) {
  devices tree, waifs, pending = std::move(list);
  for (;;) {
    devices next;
    for (device& d : pending) {
      if (d.Parent < 0) {
        waifs.push_back(std::move(d));
      } else if (d.Parent == 0 && d.Category == "station") {
        d.InUse = true;
        if (d.Ignore == 0) tree.push_back(std::move(d));
      } else if (d.Parent == 0) {
        waifs.push_back(std::move(d));
      } else if (!attach(tree, d)) {
        next.push_back(std::move(d));
      }
    }
    if (next.empty() || next.size() >= pending.size()) {
      std::move(next.begin(), next.end(), std::back_inserter(waifs));
      break;
    }
    pending = std::move(next);
  }
  sortBySkavID(tree);
  sortBySkavID(waifs);
  return {std::move(tree), std::move(waifs)};
}

void Filter(devices& list, const Set<std::string>& words) {
  devices kept;
  for (device& d : list) {
    if (retain(d, words)) kept.push_back(std::move(d));
  }
  if (words.Has("station")) {
    list = std::move(kept);
    return;
  }
  list.clear();
  flatCameras(kept, list);
}

std::map<std::string, int64_t> Count(const devices& list, std::string_view category) {
  std::map<std::string, int64_t> n;
  countInto(list, category, n, nullptr);
  return n;
}

std::map<std::string, int64_t> Count(const devices& list, std::string_view category,
                                     std::optional<Clock::time_point> now) {
  std::map<std::string, int64_t> n;
  countInto(list, category, n, now ? &*now : nullptr);
  return n;
}

std::pair<int64_t, devices> getChildren(storage::Operator& db, int64_t id, int64_t page,
                                        int64_t limit) {
  std::vector<storage::Record> self = storage::FetchRows(
      storage::Query(db, "SELECT network,skavid FROM orvo_devices WHERE id=?", id));
  if (self.empty()) Raise(ErrorKind::kNotFound, "设备%d不存在", id);
  const std::string network = self[0].Str("network");
  const int64_t skavid = self[0].Int("skavid");

  const int64_t total = countChildren(db, network, {skavid})[skavid];
  if (total == 0) return {0, {}};

  const Clock::time_point now = Clock::now();
  devices list;
  std::vector<int64_t> stations;
  storage::FetchRow(storage::Query(db,
                                   "SELECT * FROM orvo_devices WHERE network=? AND parent=? "
                                   "ORDER BY skavid LIMIT ? OFFSET ?",
                                   network, skavid, limit, limit * (page - 1)),
                    [&](storage::Record& r) {
                      device& d = list.emplace_back();
                      d.ID = r.Int("id");
                      d.SkavID = r.Int("skavid");
                      d.UserSN = r.Str("usersn");
                      d.Type = r.Str("type");
                      d.Gen = static_cast<uint8_t>(r.Int("gen"));
                      d.Parent = r.Int("parent");
                      d.Category = r.Str("category");
                      d.Updated =
                          model::TimeMs(std::chrono::milliseconds(storage::getLastHb(db, d.ID)));
                      setProps(d, nullptr, now);
                      if (d.Category == "station") stations.push_back(d.SkavID);
                      return true;
                    });
  if (!stations.empty()) {
    std::map<int64_t, int64_t> counts = countChildren(db, network, stations);
    for (device& d : list) {
      if (d.Category == "station") d.Count = static_cast<int>(counts[d.SkavID]);
    }
  }
  return {total, std::move(list)};
}

std::map<int64_t, int64_t> countChildren(storage::Operator& db, std::string_view network,
                                         const std::vector<int64_t>& parents) {
  Assert(!parents.empty(), "countChildren: no parents given");
  std::map<int64_t, int64_t> out;
  std::vector<storage::Value> args = {std::string(network)};
  std::string sql =
      "SELECT parent,COUNT(*) AS cnt FROM orvo_devices WHERE network=? AND parent IN (";
  for (size_t i = 0; i < parents.size(); ++i) {
    sql += i == 0 ? "?" : ",?";
    args.emplace_back(parents[i]);
    out[parents[i]] = 0;
  }
  sql += ") GROUP BY parent";
  storage::FetchRow(storage::Query(db, sql, args), [&](storage::Record& r) {
    out[r.Int("parent")] = r.Int("cnt");
    return true;
  });
  return out;
}

int networkOutOfContact(bool placed, std::optional<int64_t> topUpdated, Clock::time_point now) {
  using namespace std::chrono_literals;
  if (!placed) return 0;
  if (!topUpdated) return 2;
  const auto since = now - model::TimeMs(std::chrono::milliseconds(*topUpdated));
  return since < 1h ? 0 : since < 2h ? 1 : 2;
}

int netOOC(storage::Operator& db, std::string_view network, Clock::time_point now) {
  bool placed = false;
  std::optional<int64_t> top;
  storage::FetchRow(
      storage::Query(db, "SELECT parent,updated FROM orvo_devices WHERE parent>=0 AND network=?",
                     network),
      [&](storage::Record& r) {
        placed = true;
        if (r.Int("parent") == 0) top = std::max(top.value_or(r.Int("updated")), r.Int("updated"));
        return true;
      });
  return networkOutOfContact(placed, top, now);
}

std::pair<std::string, std::string> cnts(int64_t n, int64_t lost) {
  if (n == 0) return {};
  std::string state;
  if (lost == 0) {
    state = n == 1 ? "正常" : "全部正常";
  } else if (lost == n) {
    state = n == 1 ? "失联" : "全部失联";
  } else {
    state = Sprintf("%d台失联", lost);
  }
  return {Sprintf("%d台", n), state};
}

}  // namespace orvo::status
