#pragma once
// The ignore list (orvo_ignore, one row per SkavID): devices operators hid from a network's
// station tree. `getDevices` marks listed devices, `Topology` leaves them and everything below
// them out of the tree; this is where the list is read and changed.
//
// A listing may have an end (orvo_ignore_end, one row per SkavID, the end in milliseconds):
// from that moment on every reader takes the device as not listed, without any write; the
// rows of ended listings are removed later by dropEndedIgnores. A listing without an end row
// lasts until it is lifted.

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status/device.h"

namespace orvo::status {

// One listed device of a network.
struct ignoredDevice {
  int64_t ID = 0;  // row id
  int64_t SkavID = 0;
  std::string UserSN;  // "未设置" when the row has none
  std::string LastHB;  // time since its `updated`
  std::string Icon;
  uint8_t Level = 0;  // contact level from its `updated`
  int64_t Count = 0;  // devices whose parent it is, in any network
  std::string Type;
  std::string Category;
  int64_t Until = 0;  // end of the listing, ms; 0: until lifted
};

// {"id", "skavid", "ignore" (always 1), "usersn", "last_hb", "icon", "level", "count", "type",
// "category", "until"}; "until" is the end as local "YYYY-MM-DD HH:MM:SS", null for none.
void to_json(nlohmann::ordered_json& j, const ignoredDevice& d);

// The SkavIDs listed at `now_ms` as a derived table of one column `skavid` with one argument,
// `now_ms`: "SELECT ... JOIN " + kListedAt + " i ON i.skavid=...".
inline constexpr std::string_view kListedAt =
    "(SELECT l.skavid FROM orvo_ignore l LEFT JOIN orvo_ignore_end e ON e.skavid=l.skavid "
    "WHERE e.until IS NULL OR e.until>?)";

// The listed devices of `network` whose listing has not ended by `now`, in row order, with
// their child counts and ends.
std::vector<ignoredDevice> getIgnores(storage::Operator& db, std::string_view network,
                                      Clock::time_point now = Clock::now());

// Fills the `Count` of each entry: the number of devices, in any network, whose parent is its
// SkavID.
void getChildCount(storage::Operator& db, std::vector<ignoredDevice>& entries);

// Lists `skavid` (stamped now, or stamped anew when listed already) or, with `ignore` false,
// removes it. A SkavID that no device has is accepted. Listing with `until` (ms) ends the
// listing then; listing without it lasts until lifted, dropping an end set before; removing
// drops the end too.
void setIgnore(storage::Operator& db, std::string_view skavid, bool ignore,
               std::optional<int64_t> until = std::nullopt);

// 1 when the device `skavid` or one of its ancestors is listed at `now`, else 0. The walk up
// the parents stops at a device already seen, so parent links that form a cycle count as not
// listed.
int64_t ignoreTopology(int64_t skavid, storage::Operator& db, Clock::time_point now = Clock::now());

// Removes the listings whose end is at or before `now_ms`, with their ends, logging
// "ignore of {{skavid}} ended" for each; returns how many. A listing renewed meanwhile (a newer
// end, or none) is kept.
int64_t dropEndedIgnores(storage::Operator& db, int64_t now_ms);

// Starts the background loop "ignore expiry": dropEndedIgnores on `db` at once, then every
// `every` (also after a failed pass).
void startIgnoreExpiry(Background& loops, storage::DB db, std::chrono::milliseconds every);

// The end of a listing as given: a moment, or a number of hours from the moment of listing.
struct IgnoreEnd {
  std::string text;            // as given
  std::optional<int64_t> end;  // a moment given: milliseconds since the epoch
  int64_t afterMs = 0;         // hours given: their length in milliseconds
  // The end of a listing made at `now_ms`.
  int64_t At(int64_t now_ms) const { return end ? *end : now_ms + afterMs; }
};

// The end of a listing given as RFC 3339 ("2026-12-24T08:00:00+08:00", "...Z", a fraction of
// seconds allowed) or as a positive number of hours (at most ten years); nothing for any other
// text.
std::optional<IgnoreEnd> readIgnoreEnd(std::string_view text);

// readIgnoreEnd(text) of a listing made at `now_ms`, in milliseconds since the epoch.
std::optional<int64_t> parseIgnoreEnd(std::string_view text, int64_t now_ms);

}  // namespace orvo::status
