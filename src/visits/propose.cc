// Proposed visits from the swaps that the forecast finds in the daily rows.

#include <cmath>
#include <set>

#include "core/format.h"
#include "core/localtime.h"
#include "logger/logger.h"
#include "storage/store.h"
#include "visits/internal.h"
#include "visits/visits.h"

namespace orvo::visits {

using detail::Json;

namespace detail {

std::map<int64_t, model::device> DevicesOf(storage::Operator& db, const std::string& network) {
  std::map<int64_t, model::device> out;
  for (const storage::Record& r : storage::FetchRows(storage::Query(
           db,
           "SELECT id,network,skavid,usersn,gen,type,category,parent,updated FROM orvo_devices "
           "WHERE network=?",
           network))) {
    model::device d = storage::deviceOfRow(r);
    out.emplace(d.SkavID, std::move(d));
  }
  return out;
}

const model::device& VisitedAt(const model::device& d,
                               const std::map<int64_t, model::device>& network) {
  if (d.Category == "station") return d;
  const auto p = network.find(d.Parent);
  return p != network.end() && p->second.Category == "station" ? p->second : d;
}

}  // namespace detail

namespace {

// One swap as a visit keeps it.
struct Found {
  int64_t ident = 0;
  std::string what;
  double before = 0, after = 0;
};

Json swapJson(const Found& f, const std::string& date) {
  auto round1 = [](double v) { return std::round(v * 10) / 10; };
  return {{"ident", f.ident},
          {"what", f.what},
          {"date", date},
          {"before", round1(f.before)},
          {"after", round1(f.after)}};
}

// The reason text of a proposal: one line per swap it holds ("c12: 电池 24→98%").
std::string reasonOf(const Json& swaps, const std::map<int64_t, model::device>& network) {
  std::string out;
  for (const Json& s : swaps) {
    const int64_t ident = s.value("ident", int64_t{0});
    const auto d = network.find(ident);
    const bool camera = d == network.end() || d->second.Category == "camera";
    const std::string name =
        d != network.end() && !d->second.UserSN.empty() ? d->second.UserSN : std::to_string(ident);
    const std::string what = s.value("what", "");
    // Batteries and cards with their readings, a new installation time as such; any other kind
    // of swap by its name alone.
    std::string line = name + ": " + (what == "installed" ? "重新安装" : what);
    if (what == "battery" || what == "sd")
      line = Sprintf("%s: %s %v→%v%s", name, what == "battery" ? "电池" : "存储",
                     s.value("before", 0.0), s.value("after", 0.0),
                     camera              ? "%"
                     : what == "battery" ? "V"
                                         : "MB");
    if (out.size() + line.size() + 2 > 255) break;  // the column's width; the swaps keep all
    out += out.empty() ? line : "; " + line;
  }
  return out;
}

Json storedSwaps(const std::optional<std::string>& text) {
  if (!text || text->empty()) return Json::array();
  Json j = Json::parse(*text, nullptr, false);
  return j.is_array() ? j : Json::array();
}

// Writes the swaps `found` of day `date` at the device or station `at` in one transaction;
// returns how many were new. A swap is known when any visit of `at` holds it, whatever its date
// became since; new ones join the day's proposal, else a visit kept that day, else a new
// proposal.
int record(storage::Pool& db, const model::device& at, const std::string& date,
           const std::vector<Found>& found, const std::map<int64_t, model::device>& network,
           int64_t now_ms) {
  const std::string skavid = std::to_string(at.SkavID);
  return storage::InTx(db, "visit proposal", [&](storage::Tx& tx) {
    const auto rows = storage::FetchRows(storage::Query(
        tx,
        "SELECT id,date,state,swaps,proposal_of FROM orvo_visits WHERE network=? AND skavid=? "
        "AND (date=? OR proposal_of=? OR swaps IS NOT NULL) ORDER BY id FOR UPDATE",
        at.Network, skavid, date, date));
    std::set<std::pair<int64_t, std::string>> known;
    const storage::Record* proposal = nullptr;
    const storage::Record* kept = nullptr;  // a visit of the day, not dismissed if there is one
    for (const storage::Record& r : rows) {
      for (const Json& s : storedSwaps(r.at("swaps")))
        if (s.value("date", "") == date)
          known.emplace(s.value("ident", int64_t{0}), s.value("what", ""));
      if (r.Str("proposal_of") == date) proposal = &r;
      if (r.Str("date") == date && (!kept || kept->Str("state") == "dismissed")) kept = &r;
    }
    const storage::Record* target = proposal ? proposal : kept;
    std::vector<Found> fresh;
    for (const Found& f : found)
      if (known.emplace(f.ident, f.what).second) fresh.push_back(f);
    if (fresh.empty()) return 0;
    Json swaps = target ? storedSwaps(target->at("swaps")) : Json::array();
    for (const Found& f : fresh) swaps.push_back(swapJson(f, date));
    if (!target) {
      // Noon of the day: the rows tell the day of a swap, not its hour.
      storage::Exec(tx,
                    "INSERT INTO orvo_visits (network,skavid,at,date,purpose,state,proposed,"
                    "reason,swaps,proposal_of,updated) VALUES (?,?,?,?,'service','proposed',1,?,"
                    "?,?,?)",
                    at.Network, skavid, (DayStart(date) + 12 * 3600) * 1000, date,
                    reasonOf(swaps, network), swaps.dump(), date, now_ms);
    } else if (target == proposal) {
      storage::Exec(tx, "UPDATE orvo_visits SET swaps=?,reason=?,updated=? WHERE id=?",
                    swaps.dump(), reasonOf(swaps, network), now_ms, target->Int("id"));
    } else {
      storage::Exec(tx, "UPDATE orvo_visits SET swaps=?,updated=? WHERE id=?", swaps.dump(), now_ms,
                    target->Int("id"));
    }
    return static_cast<int>(fresh.size());
  });
}

}  // namespace

std::vector<forecast::Swap> SwapsOf(storage::Operator& db, const model::device& d, int64_t today,
                                    const forecast::Settings& s) {
  return forecast::DeviceSwaps(db, d, today - s.window_days + 1, today, s);
}

int Propose(storage::Pool& db, const std::vector<model::device>& devices, int64_t today,
            const forecast::Settings& s, int64_t now_ms) {
  if (devices.empty()) return 0;
  const auto network = detail::DevicesOf(db, devices.front().Network);
  // The swaps by the device or station visited and the day.
  std::map<std::pair<int64_t, int64_t>, std::vector<Found>> byVisit;
  for (const model::device& d : devices) {
    const auto known = network.find(d.SkavID);
    if (known == network.end()) continue;
    const model::device& at = detail::VisitedAt(known->second, network);
    for (const forecast::Swap& swap : SwapsOf(db, known->second, today, s))
      byVisit[{at.SkavID, swap.day}].push_back(Found{d.SkavID, swap.what, swap.before, swap.after});
  }
  int written = 0;
  for (const auto& [key, found] : byVisit)
    written +=
        record(db, network.at(key.first), forecast::DayKey(key.second), found, network, now_ms);
  return written;
}

int ProposeAll(storage::Pool& db, int64_t today, const forecast::Settings& s, int64_t now_ms) {
  std::vector<std::string> networks;
  for (const storage::Record& r : storage::FetchRows(
           storage::Query(db, "SELECT DISTINCT network FROM orvo_devices ORDER BY network")))
    networks.push_back(r.Str("network"));
  int written = 0;
  for (const std::string& name : networks) {
    std::vector<model::device> list;
    for (auto& [skavid, d] : detail::DevicesOf(db, name)) list.push_back(std::move(d));
    written += Propose(db, list, today, s, now_ms);
  }
  return written;
}

void startProposals(Background& loops, storage::DB db, forecast::Settings s,
                    std::chrono::milliseconds every) {
  loops.Start(
      "visit proposals", std::chrono::milliseconds(0),
      [db, s, every] {
        const int64_t now = NowMs();
        const int n = ProposeAll(*db, *forecast::DayNumber(DayText(now)), s, now);
        if (n > 0) logger::Log("visits: {{n}} swaps found in the daily rows proposed", "n", n);
        return every;
      },
      every);
}

}  // namespace orvo::visits
