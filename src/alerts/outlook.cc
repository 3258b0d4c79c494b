// Problems from the forecasts: due visits and camera anomalies.

#include <algorithm>

#include "alerts/alerts.h"
#include "alerts/internal.h"
#include "core/format.h"
#include "core/localtime.h"
#include "forecast/forecast.h"

namespace orvo::alerts {

ProblemSource ForecastProblems(storage::DB db, forecast::Settings settings, int due_days) {
  auto cache = std::make_shared<forecast::DayCache>();
  // The days the forecast endpoints read, so that both judge alike.
  const int span = std::max(settings.window_days, settings.storm_median_days + 2);
  return [db, settings, due_days, cache, span](std::chrono::system_clock::time_point now) {
    std::vector<Problem> out;
    const int64_t ms = status::msOf(now);
    const int64_t today = *forecast::DayNumber(DayText(ms));
    std::vector<std::string> networks;
    for (const storage::Record& r :
         storage::FetchRows(storage::Query(*db, "SELECT name FROM orvo_networks ORDER BY name")))
      networks.push_back(r.Str("name"));
    for (const std::string& network : networks) {
      auto problem = [&](const model::device& d, std::string kind, std::string detail) {
        out.push_back(
            Problem{network, std::move(kind), d.SkavID, DeviceName(d), {}, std::move(detail)});
      };
      if (due_days > 0) {
        std::vector<forecast::NetworkDevice> listed;
        for (const forecast::Due& due : forecast::CachedDue(
                 *db, network, today - span + 1, ms, today, due_days, settings, *cache, listed))
          problem(due.device->identity, due.what + "_due",
                  due.days <= 0
                      ? std::string("已到达低位")
                      : Sprintf("%s到达低位，约%.1f天", forecast::IsoDate(due.on), due.days));
      }
      for (const forecast::NetworkDevice& d :
           forecast::NetworkDays(*db, network, today - span + 1, ms, *cache)) {
        if (d.ignored || d.identity.Category != "camera") continue;
        for (const forecast::Anomaly& a : forecast::DailyAnomalies(d.days, today, settings))
          problem(d.identity, "anomaly_" + a.rule,
                  Sprintf("自%s起，%s", forecast::IsoDate(a.since), a.detail));
      }
    }
    return out;
  };
}

ProblemSource Together(std::vector<ProblemSource> sources) {
  return [sources = std::move(sources)](std::chrono::system_clock::time_point now) {
    std::vector<Problem> out;
    for (const ProblemSource& source : sources) {
      std::vector<Problem> some = source(now);
      out.insert(out.end(), std::make_move_iterator(some.begin()),
                 std::make_move_iterator(some.end()));
    }
    return out;
  };
}

}  // namespace orvo::alerts
