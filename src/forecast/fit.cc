#include "forecast/fit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/format.h"

namespace orvo::forecast {
namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  const size_t mid = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + mid, v.end());
  const double upper = v[mid];
  if (v.size() % 2) return upper;
  return (*std::max_element(v.begin(), v.begin() + mid) + upper) / 2;
}

// A reading of a day and its day count.
struct Point {
  int64_t day;
  double value;
};

// The line through the points of the basis; `since` its first day.
Trend fitLine(const std::vector<Point>& basis) {
  std::vector<double> x, y;
  for (const Point& p : basis) x.push_back(static_cast<double>(p.day)), y.push_back(p.value);
  Trend t;
  t.per_day = TheilSen(x, y).first;
  t.level = basis.back().value;
  t.since = basis.front().day;
  t.last = basis.back().day;
  t.basis_days = static_cast<int>(basis.size());
  return t;
}

// The days from `today` until the line of `t` reaches `mark` going `down` (or up), and that
// day; nothing when it moves away from the mark or stays.
void reach(const Trend& t, double mark, bool down, int64_t today, std::optional<double>& days,
           std::optional<int64_t>& on) {
  const double gap = down ? t.level - mark : mark - t.level;
  const double speed = down ? -t.per_day : t.per_day;
  double after;  // days after the basis's last day
  if (gap <= 0) {
    after = 0;
  } else if (speed > 1e-9) {
    after = gap / speed;
  } else {
    return;
  }
  const double from_today = std::max(0.0, static_cast<double>(t.last - today) + after);
  if (!std::isfinite(from_today) || from_today > 36500) return;
  days = from_today;
  on = today + static_cast<int64_t>(std::llround(from_today));
}

// The points of `value` after the last day `restart` says starts a new basis, recording each
// such day as a swap of `what`; a day of `installed` (ascending) starts one as well, without a
// swap of its own. With `glitch` above 0, a single reading at least that far below both of its
// neighbours is a misreading and left out, so the return from it is no refill.
template <class Value, class Restart>
std::vector<Point> basisOf(const std::vector<Day>& days, Value value, Restart restart,
                           const char* what, const std::vector<int64_t>& installed,
                           std::vector<Swap>& swaps, double glitch = 0) {
  std::vector<std::pair<const Day*, double>> read;
  for (const Day& d : days) {
    const std::optional<double> v = value(d);
    if (v && std::isfinite(*v)) read.emplace_back(&d, *v);
  }
  // Whether a new installation showed after day `from` up to day `to`.
  auto reinstalled = [&](int64_t from, int64_t to) {
    auto it = std::upper_bound(installed.begin(), installed.end(), from);
    return it != installed.end() && *it <= to;
  };
  std::vector<Point> basis;
  const Day* prev = nullptr;
  for (size_t i = 0; i < read.size(); ++i) {
    const auto& [d, v] = read[i];
    if (glitch > 0 && i > 0 && i + 1 < read.size() && read[i - 1].second - v >= glitch &&
        read[i + 1].second - v >= glitch)
      continue;
    if (prev) {
      if (auto change = restart(*prev, *d)) {
        swaps.push_back(Swap{d->day, what, change->first, change->second});
        basis.clear();
      } else if (reinstalled(prev->day, d->day)) {
        basis.clear();
      }
    }
    basis.push_back(Point{d->day, v});
    prev = d;
  }
  // Set up anew after its last reading: what came before says nothing of it.
  if (prev && reinstalled(prev->day, std::numeric_limits<int64_t>::max())) basis.clear();
  return basis;
}

// The days whose installation time differs from the one reported before, as swaps into `swaps`;
// the first time reported is none.
std::vector<int64_t> installations(const std::vector<Day>& days, std::vector<Swap>& swaps) {
  std::vector<int64_t> out;
  std::optional<int64_t> last;
  for (const Day& d : days) {
    if (!d.installed) continue;
    if (last && *last != *d.installed) {
      swaps.push_back(
          Swap{d.day, "installed", static_cast<double>(*last), static_cast<double>(*d.installed)});
      out.push_back(d.day);
    }
    last = d.installed;
  }
  return out;
}

bool charging(const Day& d) { return d.charge_hours && *d.charge_hours > 0; }

using Change = std::optional<std::pair<double, double>>;

}  // namespace

std::pair<double, double> TheilSen(const std::vector<double>& x, const std::vector<double>& y) {
  std::vector<double> slopes;
  for (size_t i = 0; i < x.size(); ++i) {
    for (size_t j = i + 1; j < x.size(); ++j) {
      if (x[j] != x[i]) slopes.push_back((y[j] - y[i]) / (x[j] - x[i]));
    }
  }
  const double slope = median(slopes);
  std::vector<double> rest;
  for (size_t i = 0; i < x.size(); ++i) rest.push_back(y[i] - slope * x[i]);
  return {slope, median(rest)};
}

Forecast Predict(const std::string& category, const std::vector<Day>& days, int64_t today,
                 const Settings& s) {
  Forecast f;
  const bool camera = category == "camera";
  if (!camera && category != "station") return f;
  const double rise = camera ? s.refill_points : s.station_refill_volts;
  const std::vector<int64_t> installed = installations(days, f.swaps);

  auto battery = basisOf(
      days, [](const Day& d) { return d.battery; },
      [&](const Day& prev, const Day& d) -> Change {
        if (charging(d)) return std::nullopt;
        if (d.battery && prev.battery && *d.battery - *prev.battery >= rise)
          return std::make_pair(*prev.battery, *d.battery);
        if (d.rose && d.battery_low && d.battery_high && *d.battery_high - *d.battery_low >= rise)
          return std::make_pair(*d.battery_low, *d.battery_high);
        return std::nullopt;
      },
      "battery", installed, f.swaps, rise);
  if (static_cast<int>(battery.size()) >= s.min_basis_days) {
    Outlook o;
    o.trend = fitLine(battery);
    f.solar = o.trend.per_day >= 0;
    if (!f.solar) {
      const double low = camera ? s.low_battery_pct : s.station_low_volts;
      const double empty = camera ? 0 : s.station_empty_volts;
      if (camera || low > 0) reach(o.trend, low, true, today, o.days_to_low, o.low_on);
      if (camera || empty > 0) reach(o.trend, empty, true, today, o.days_to_end, o.end_on);
    }
    f.battery = o;
  }

  std::vector<Point> sd;
  if (camera) {
    sd = basisOf(
        days, [](const Day& d) { return d.used_pct; },
        [&](const Day& prev, const Day& d) -> Change {
          const bool emptied =
              *d.used_pct <= s.swap_used_pct && *prev.used_pct - *d.used_pct > s.swap_used_pct;
          const bool other = prev.disk_cap > 0 && d.disk_cap > 0 && prev.disk_cap != d.disk_cap;
          if (emptied || other) return std::make_pair(*prev.used_pct, *d.used_pct);
          return std::nullopt;
        },
        "sd", installed, f.swaps);
  } else {
    sd = basisOf(
        days, [](const Day& d) { return d.free_mb; },
        [&](const Day& prev, const Day& d) -> Change {
          if (*d.free_mb - *prev.free_mb >= s.station_swap_mb)
            return std::make_pair(*prev.free_mb, *d.free_mb);
          return std::nullopt;
        },
        "sd", installed, f.swaps);
  }
  if (static_cast<int>(sd.size()) >= s.min_basis_days) {
    Outlook o;
    o.trend = fitLine(sd);
    if (camera) {
      o.used_pct = o.trend.level;
      reach(o.trend, 100 - s.low_free_pct, false, today, o.days_to_low, o.low_on);
      reach(o.trend, 100, false, today, o.days_to_end, o.end_on);
    } else {
      // Stations report free space: the line falls as the disk fills; per day is the growth.
      reach(o.trend, s.station_low_free_mb, true, today, o.days_to_low, o.low_on);
      reach(o.trend, 0, true, today, o.days_to_end, o.end_on);
      o.trend.per_day = -o.trend.per_day;
    }
    f.sd = o;
  }
  std::stable_sort(f.swaps.begin(), f.swaps.end(),
                   [](const Swap& a, const Swap& b) { return a.day > b.day; });
  return f;
}

std::vector<Anomaly> DailyAnomalies(const std::vector<Day>& days, int64_t today,
                                    const Settings& s) {
  std::vector<Anomaly> out;
  std::vector<std::pair<int64_t, double>> counters;  // (day, shots)
  for (const Day& d : days) {
    if (d.shots && d.day <= today) counters.emplace_back(d.day, *d.shots);
  }
  if (counters.empty() || counters.back().first < today - 1) return out;  // not reporting

  if (s.silent_on) {
    // The stretch of reporting days at the end whose counters stayed where they are now.
    size_t start = counters.size() - 1;
    while (start > 0 && counters[start - 1].second == counters.back().second) --start;
    const int64_t quiet = counters.back().first - counters[start].first;
    if (quiet >= s.silent_days) {
      out.push_back(
          Anomaly{"silent", counters[start].first, Sprintf("%d天没有新的照片或视频", quiet)});
    }
  }

  if (s.storm_on && counters.size() >= 2) {
    // Shots per day; a counter that went down was reset, so the day counts its counters.
    std::vector<double> shots;
    for (size_t i = 1; i < counters.size(); ++i) {
      const double diff = counters[i].second - counters[i - 1].second;
      shots.push_back(diff < 0 ? counters[i].second : diff);
    }
    const double latest = shots.back();
    const size_t n = std::min<size_t>(shots.size() - 1, s.storm_median_days);
    if (n >= static_cast<size_t>(s.min_basis_days)) {
      const double base =
          median(std::vector<double>(shots.end() - 1 - static_cast<ptrdiff_t>(n), shots.end() - 1));
      if (latest >= s.storm_min_shots && latest > s.storm_factor * base) {
        out.push_back(
            Anomaly{"storm", counters.back().first,
                    Sprintf("当天拍摄%d次，前%d天中位数为%d次", static_cast<int64_t>(latest), n,
                            static_cast<int64_t>(base))});
      }
    }
  }
  return out;
}

double Meters(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRad = 3.14159265358979323846 / 180, kEarth = 6371000;
  const double dlat = (lat2 - lat1) * kRad, dlon = (lon2 - lon1) * kRad;
  const double a =
      std::sin(dlat / 2) * std::sin(dlat / 2) +
      std::cos(lat1 * kRad) * std::cos(lat2 * kRad) * std::sin(dlon / 2) * std::sin(dlon / 2);
  return 2 * kEarth * std::asin(std::min(1.0, std::sqrt(a)));
}

std::vector<Anomaly> ReadingAnomalies(const std::vector<ReadingDay>& days, int64_t today,
                                      bool camera, const Settings& s) {
  std::vector<Anomaly> out;
  if (days.empty() || days.back().day < today - 1 || days.back().day > today) return out;
  const ReadingDay& last = days.back();

  if (s.clock_on && last.clock) {
    // Clocks count seconds; a value past the year 5138 in seconds is one in milliseconds.
    const int64_t ms = *last.clock > 100000000000 ? *last.clock : *last.clock * 1000;
    const double off = static_cast<double>(ms - last.clock_at) / 60000;
    if (std::abs(off) > s.clock_minutes)
      out.push_back(Anomaly{"clock", last.day, Sprintf("设备时钟偏差%.1f分钟", off)});
  }

  if (s.moved_on) {
    auto placed = [](const ReadingDay& d) {
      return d.latitude && d.longitude && (*d.latitude != 0 || *d.longitude != 0);
    };
    if (!placed(last)) {
      if (camera) out.push_back(Anomaly{"no_position", last.day, "没有位置信息"});
    } else {
      // The position of the days before: the median of their latitudes and longitudes.
      std::vector<double> lat, lon;
      for (const ReadingDay& d : days) {
        if (d.day < last.day && d.day >= last.day - s.moved_days && placed(d))
          lat.push_back(*d.latitude), lon.push_back(*d.longitude);
      }
      if (!lat.empty()) {
        const double m = Meters(median(lat), median(lon), *last.latitude, *last.longitude);
        if (m > s.moved_meters)
          out.push_back(Anomaly{"moved", last.day, Sprintf("位置移动了%d米", std::lround(m))});
      }
    }
  }

  if (s.reboot_on) {
    // Reboots of each day: the growth over the day before, or within the day when the day
    // before is missing; a count that went down restarted.
    int64_t since = 0;  // first day of the run of days above the limit; 0: none
    for (size_t i = 0; i < days.size(); ++i) {
      const ReadingDay& d = days[i];
      if (!d.reboots) continue;
      const ReadingDay* prev = i > 0 && days[i - 1].day == d.day - 1 ? &days[i - 1] : nullptr;
      const int64_t from =
          prev && prev->reboots ? *prev->reboots : d.reboots_first.value_or(*d.reboots);
      const int64_t grew = *d.reboots >= from ? *d.reboots - from : *d.reboots;
      if (static_cast<double>(grew) > s.reboot_per_day) {
        if (since == 0 || !prev) since = d.day;
      } else {
        since = 0;
      }
      if (i + 1 == days.size() && since != 0) {
        out.push_back(Anomaly{"reboot", since, Sprintf("当天重启%d次", grew)});
      }
    }
  }
  return out;
}

std::optional<int64_t> DayNumber(const std::string& t) {
  if (t.size() != 8) return std::nullopt;
  int v[8];
  for (int i = 0; i < 8; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v[i] = t[i] - '0';
  }
  const int y = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3], m = v[4] * 10 + v[5],
            d = v[6] * 10 + v[7];
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m),
                                        std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

namespace {
std::chrono::year_month_day civil(int64_t day) {
  return std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(day)));
}
}  // namespace

std::string IsoDate(int64_t day) {
  const auto ymd = civil(day);
  return Sprintf("%04d-%02d-%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()));
}

std::string DayKey(int64_t day) {
  const auto ymd = civil(day);
  return Sprintf("%04d%02d%02d", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()));
}

namespace {

nlohmann::ordered_json rounded(double v) { return std::round(v * 100) / 100; }
nlohmann::ordered_json days(const std::optional<double>& d) {
  return d ? nlohmann::ordered_json(std::round(*d * 10) / 10) : nlohmann::ordered_json();
}
nlohmann::ordered_json date(const std::optional<int64_t>& d) {
  return d ? nlohmann::ordered_json(IsoDate(*d)) : nlohmann::ordered_json();
}

}  // namespace

nlohmann::ordered_json ToJson(const Forecast& f) {
  nlohmann::ordered_json out;
  if (f.battery) {
    const Outlook& o = *f.battery;
    out["battery"] = {{"level", rounded(o.trend.level)},      {"per_day", rounded(o.trend.per_day)},
                      {"days_to_low", days(o.days_to_low)},   {"low_on", date(o.low_on)},
                      {"days_to_empty", days(o.days_to_end)}, {"empty_on", date(o.end_on)},
                      {"since", IsoDate(o.trend.since)},      {"basis_days", o.trend.basis_days}};
  } else {
    out["battery"] = nullptr;
  }
  if (f.sd) {
    const Outlook& o = *f.sd;
    out["sd"] = {{"used_pct", o.used_pct ? rounded(*o.used_pct) : nlohmann::ordered_json()},
                 {"per_day", rounded(o.trend.per_day)},
                 {"days_to_low", days(o.days_to_low)},
                 {"low_on", date(o.low_on)},
                 {"days_to_full", days(o.days_to_end)},
                 {"full_on", date(o.end_on)},
                 {"since", IsoDate(o.trend.since)},
                 {"basis_days", o.trend.basis_days}};
  } else {
    out["sd"] = nullptr;
  }
  out["solar"] = f.solar;
  out["swaps"] = nlohmann::ordered_json::array();
  for (const Swap& s : f.swaps) {
    // Installation times are whole milliseconds.
    auto value = [&](double v) {
      return s.what == "installed" ? nlohmann::ordered_json(std::llround(v)) : rounded(v);
    };
    out["swaps"].push_back({{"date", IsoDate(s.day)},
                            {"what", s.what},
                            {"before", value(s.before)},
                            {"after", value(s.after)}});
  }
  return out;
}

}  // namespace orvo::forecast
