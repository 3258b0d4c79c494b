// Cutting a camera's days into deployments by its visits, and the runs of days it did not work.

#include <algorithm>

#include "core/localtime.h"
#include "deployments/deployments.h"

namespace orvo::deployments {
namespace {

constexpr int64_t kDayMs = 86400000;

int64_t dayStartMs(const std::string& day) { return DayStart(day) * 1000; }

// The moment of a day's first reading (midnight when it holds none), and of its last (the day's
// last second when none).
int64_t firstMoment(const status::EffortDay& d) {
  return dayStartMs(d.date) + d.first.value_or(0) * 1000;
}
int64_t lastMoment(const status::EffortDay& d) {
  return d.last ? dayStartMs(d.date) + *d.last * 1000 : dayStartMs(d.date) + kDayMs - 1000;
}

// The index of the day that `ms` falls on; `days` is not empty and `ms` within it.
size_t indexOf(const std::vector<status::EffortDay>& days, int64_t ms) {
  const std::string day = DayText(ms);
  const auto it =
      std::lower_bound(days.begin(), days.end(), day,
                       [](const status::EffortDay& d, const std::string& t) { return d.date < t; });
  return std::min<size_t>(it - days.begin(), days.size() - 1);
}

}  // namespace

std::vector<std::string> NotWorking(const status::EffortDay& day) {
  if (!day.reported) return {"no heartbeat"};
  std::vector<std::string> why;
  if (day.problems.contains("bad_sd")) why.emplace_back("SD card error");
  if (day.card_full) why.emplace_back("SD card full");
  return why;
}

std::vector<Problem> Problems(const std::vector<status::EffortDay>& days, size_t first,
                              size_t last) {
  std::vector<Problem> out;
  bool open = false;  // the last problem runs up to the day before
  for (size_t i = first; i <= last && i < days.size(); ++i) {
    const std::vector<std::string> why = NotWorking(days[i]);
    if (why.empty()) {
      open = false;
      continue;
    }
    if (!open) out.push_back(Problem{days[i].date, days[i].date, {}});
    open = true;
    Problem& p = out.back();
    p.to = days[i].date;
    for (const std::string& w : why) {
      if (std::find(p.why.begin(), p.why.end(), w) == p.why.end()) p.why.push_back(w);
    }
  }
  // One order for the reasons, whatever day showed them first.
  static const std::vector<std::string> kOrder = {"no heartbeat", "SD card error", "SD card full"};
  for (Problem& p : out) {
    std::sort(p.why.begin(), p.why.end(), [](const std::string& a, const std::string& b) {
      return std::find(kOrder.begin(), kOrder.end(), a) <
             std::find(kOrder.begin(), kOrder.end(), b);
    });
  }
  return out;
}

std::vector<Deployment> Cut(const std::vector<status::EffortDay>& days,
                            const std::vector<Visit>& visits, int64_t until) {
  std::vector<Deployment> out;
  if (days.empty()) return out;
  const int64_t rangeEnd = std::min(dayStartMs(days.back().date) + kDayMs - 1000, until);

  // The first and the last reported day among days[from..to].
  auto reported = [&](size_t from, size_t to, bool last) -> std::optional<size_t> {
    for (size_t k = 0; from + k <= to; ++k) {
      const size_t i = last ? to - k : from + k;
      if (days[i].reported) return i;
    }
    return std::nullopt;
  };
  auto add = [&](int64_t start, int64_t end, std::string crew) {
    if (end < start) return;
    Deployment d;
    d.start = start;
    d.end = end;
    d.first = indexOf(days, start);
    d.last = indexOf(days, end);
    d.setup_by = std::move(crew);
    d.problems = Problems(days, d.first, d.last);
    out.push_back(std::move(d));
  };

  if (visits.empty()) {
    const auto a = reported(0, days.size() - 1, false), b = reported(0, days.size() - 1, true);
    if (a) add(firstMoment(days[*a]), lastMoment(days[*b]), "");
    return out;
  }

  // Before the first visit: in the field unless that visit deploys the camera.
  const Visit& head = visits.front();
  if (head.purpose != "deploy") {
    const auto a = reported(0, indexOf(days, head.at), false);
    if (a && firstMoment(days[*a]) < head.at) add(firstMoment(days[*a]), head.at, "");
  }
  // From each visit to the next, and after the last: in the field unless it retrieved the camera.
  for (size_t v = 0; v < visits.size(); ++v) {
    if (visits[v].purpose == "retrieve") continue;
    int64_t end = 0;
    if (v + 1 < visits.size()) {
      end = visits[v + 1].at;
    } else {
      const auto b = reported(indexOf(days, visits[v].at), days.size() - 1, true);
      end = b ? std::max(lastMoment(days[*b]), visits[v].at) : rangeEnd;
    }
    // Two visits at one moment leave nothing between them.
    if (end > visits[v].at || v + 1 == visits.size()) add(visits[v].at, end, visits[v].crew);
  }
  return out;
}

}  // namespace orvo::deployments
