#pragma once
// What runs out next: the battery and SD-card forecasts of one device from its daily rows, the
// refills and card swaps found in them, and the camera anomaly rules that daily rows show
// (silent camera, trigger storm). Pure computation over days already read; forecast.h reads
// them and serves the results.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvo::forecast {

// The thresholds and windows of the forecasts and the anomaly rules (configuration section
// `forecast:`). The battery and storage marks follow the status rules.
struct Settings {
  int window_days = 31;               // daily rows read per device
  int min_basis_days = 3;             // fewer days since a refill or swap: no forecast
  double low_battery_pct = 20;        // cameras: low below this percentage
  double refill_points = 25;          // cameras: a rise this large within a day is a refill
  double station_low_volts = 0;       // stations: low voltage mark; 0: no date
  double station_empty_volts = 0;     // stations: empty voltage mark; 0: no date
  double station_refill_volts = 1;    // stations: a rise this large within a day is a refill
  double low_free_pct = 10;           // cameras: free share of the card below which it is low
  double swap_used_pct = 5;           // cameras: use dropping to at most this is a new card
  double station_low_free_mb = 4000;  // stations: free disk below which it is low
  double station_swap_mb = 1000;      // stations: free disk rising this much is a new card
  // Anomaly rules.
  bool silent_on = true;
  int silent_days = 7;  // reporting days without a new photo or video
  bool storm_on = true;
  double storm_factor = 10;  // shots of a day above this times the median of earlier days
  int storm_min_shots = 200;
  int storm_median_days = 30;
  bool clock_on = true;
  double clock_minutes = 5;  // the device clock off the heartbeat's time by more than this
  bool moved_on = true;
  double moved_meters = 200;  // the position this far from that of the days before
  int moved_days = 7;         // the days before that give the position
  bool reboot_on = true;
  double reboot_per_day = 5;  // reboots of a day above this: a reboot loop

  bool operator==(const Settings&) const = default;
};

// One stored day of a device, the readings the forecasts use. `day` counts days since
// 1970-01-01 of the row's calendar date.
struct Day {
  int64_t day = 0;
  std::optional<double> battery;  // close of the day: percent (cameras) or volts (stations)
  std::optional<double> battery_low, battery_high;  // the day's low and high
  bool rose = false;                                // the high came after the low
  std::optional<double> used_pct;                   // cameras: SD card use, percent
  double disk_cap = 0;                              // cameras: card capacity, KB
  std::optional<double> free_mb;                    // stations: free disk, MB
  std::optional<double> shots;                      // cameras: photos plus videos, cumulative
  std::optional<int64_t> installed;                 // the day's `install_tx`: when it was set up
  std::optional<double> charge_hours;  // the day's `scTime`: hours charged in the last 24
};

// A refill, card swap or new installation: the day it showed and the readings before and
// after (for "installed", the installation times in milliseconds).
struct Swap {
  int64_t day = 0;
  std::string what;  // "battery", "sd" or "installed"
  double before = 0, after = 0;
};

// A fitted line over the basis: the level on its last day and the change per day.
struct Trend {
  double level = 0, per_day = 0;
  int64_t since = 0;  // first day of the basis
  int basis_days = 0;
  int64_t last = 0;  // last day of the basis
};

struct Outlook {
  Trend trend;
  std::optional<double> used_pct;  // SD: cameras only
  // Days from `today` to the low mark and to the end (empty, full), with their days.
  std::optional<double> days_to_low, days_to_end;
  std::optional<int64_t> low_on, end_on;
};

struct Forecast {
  std::optional<Outlook> battery, sd;
  bool solar = false;       // the battery did not fall over its basis
  std::vector<Swap> swaps;  // newest first
};

// The slope and intercept of the Theil–Sen line through the points: the median of the pairwise
// slopes, robust to a few outliers. Fewer than two distinct x: slope 0, intercept the median.
std::pair<double, double> TheilSen(const std::vector<double>& x, const std::vector<double>& y);

// The forecast of a device of `category` ("camera" or "station") from its days (oldest first),
// measured from `today` (a day count as in `Day`). A refill starts the battery's basis anew, a
// new card the card's, and a new installation time (`install_tx` changed) both. A rise on a day
// the device reports hours of charging is the sun's work, not a refill.
Forecast Predict(const std::string& category, const std::vector<Day>& days, int64_t today,
                 const Settings& s);

// One anomaly a rule found.
struct Anomaly {
  std::string rule;  // "silent", "storm", "clock", "moved", "no_position", "reboot"
  int64_t since = 0;
  std::string detail;
};

// The anomalies of a camera's days (oldest first) by the daily-row rules, as of `today`.
std::vector<Anomaly> DailyAnomalies(const std::vector<Day>& days, int64_t today, const Settings& s);

// One stored day of a device's other readings (orvo_readings): the last of the day, and the
// time of the heartbeat that brought them.
struct ReadingDay {
  int64_t day = 0;
  int64_t at = 0;                // milliseconds
  std::optional<int64_t> clock;  // `rtcTime`: seconds, or milliseconds when that large
  int64_t clock_at = 0;          // the time of the heartbeat that reported `clock`
  std::optional<int64_t> reboots_first, reboots;
  std::optional<double> latitude, longitude;
  std::optional<int64_t> installed;  // `install_tx`
};

// The distance in metres between two positions in degrees (haversine).
double Meters(double lat1, double lon1, double lat2, double lon2);

// The anomalies of a device's reading days (oldest first) as of `today`: a clock off the time
// of the heartbeat that reported it, a position that moved from that of the days before (and, for
// cameras, no position at all), reboots of a day above the limit. Days older than yesterday say
// nothing of now, so a device without a reading day since yesterday has none.
std::vector<Anomaly> ReadingAnomalies(const std::vector<ReadingDay>& days, int64_t today,
                                      bool camera, const Settings& s);

// Day counts and calendar dates: "20240501" to its day count (nullopt when malformed), and a day
// count as "2024-05-01" or "20240501".
std::optional<int64_t> DayNumber(const std::string& yyyymmdd);
std::string IsoDate(int64_t day);
std::string DayKey(int64_t day);

// {"battery": {...} | null, "sd": {...} | null, "solar", "swaps": [...]}, rounded for reading.
nlohmann::ordered_json ToJson(const Forecast& f);

}  // namespace orvo::forecast
