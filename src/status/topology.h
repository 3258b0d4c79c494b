#pragma once
// A network's devices as a tree: base stations at the top, further stations and cameras below
// them by each device's `Parent` (the SkavID of its parent). Built from evaluated devices,
// filtered by the dashboard's type and status words, counted by category and status; plus the
// paged child list of one device and the two network verdicts of the networks overview.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "status/device.h"

namespace orvo::status {

// Arranges `list` as a tree. Returns the top-level stations (`Parent` 0, not ignored) with
// their descendants in `Children`, and the waifs: devices with a negative `Parent`, non-stations
// with `Parent` 0, and devices whose parent is not in the tree (missing, ignored, or part of a
// cycle), with everything below them. Ignored top-level stations are in neither list. Both
// lists and every `Children` are sorted by SkavID. Placed devices get `InUse`, parents `Count`.
std::pair<devices, devices> Topology(devices list);

// Keeps the devices of the tree `list` that match `words`, with the stations above them.
// A device matches when its category is a word and: it has no errors and "normal" is a word;
// or it has "lost_contact" and "lost" is a word (a lost device matches nothing else); or it has
// "low_battery" and "power" is a word; or "other" is a word and it has "nb_xfer",
// "low_storage" or "bad_sd". `InUse` tells whether a device is kept. With "station" among the
// words the result stays a tree; otherwise it is the flat list of kept cameras, each after its
// kept descendants. `Count` is not changed.
void Filter(devices& list, const Set<std::string>& words);

// Counts the devices of `list` and their descendants: under its category every device; and
// for devices of `category` (empty: every category) "normal" and "normal_<category>" when it
// has no errors, else "lost_contact" when lost, else each of "low_battery", "nb_xfer",
// "bad_sd", "low_storage", "long_queue" that it has, with one "warning" per code but
// "low_battery".
std::map<std::string, int64_t> Count(const devices& list, std::string_view category);
// `Count`; with `now`, of devices kept without the time part of their evaluation (applyTime): a
// device counts as lost when it lost contact by `now`.
std::map<std::string, int64_t> Count(const devices& list, std::string_view category,
                                     std::optional<Clock::time_point> now);

// The number of direct children of device row `id` and page `page` (from 1) of them, `limit`
// per page, ordered by their SkavID as text. Each is evaluated without heartbeat properties
// (icon, elapsed text and contact level from its latest heartbeat time); stations get their
// `Count`. Raises "设备<id>不存在" (not found) when there is no such row.
std::pair<int64_t, devices> getChildren(storage::Operator& db, int64_t id, int64_t page,
                                        int64_t limit);

// The number of direct children in `network` of each SkavID of `parents` (0 when none).
// `parents` must not be empty.
std::map<int64_t, int64_t> countChildren(storage::Operator& db, std::string_view network,
                                         const std::vector<int64_t>& parents);

// Whether a network's top-level devices are out of contact: 0 for a network without devices
// or with a top-level device heard of within the hour, 1 when the latest was within two hours,
// else 2.
int netOOC(storage::Operator& db, std::string_view network, Clock::time_point now = Clock::now());
// The same verdict from what it rests on: whether the network has a device with `parent` 0 or
// more, and the newest `updated` (ms) of those with `parent` 0 (none: there are none).
int networkOutOfContact(bool placed, std::optional<int64_t> topUpdated, Clock::time_point now);

// The count text ("<n>台") and state text of `n` devices of which `lost` lost contact: "正常",
// "全部正常", "失联", "全部失联" or "<lost>台失联"; both empty when `n` is 0.
std::pair<std::string, std::string> cnts(int64_t n, int64_t lost);

}  // namespace orvo::status
