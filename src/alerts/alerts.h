#pragma once
// Alerts on the server database: a device that stays in a problem for a while opens an alert,
// which resolves when the problem clears; users subscribe to the alerts of networks and kinds on
// a channel (WeChat, a webhook, e-mail), are sent each alert once, again every few hours while
// nobody acknowledges it, and the network's escalation contacts get it after a longer while.
//
// Everything lives in the server database, so several central instances on one database share
// the work and never send twice:
//   orvo_alert_seen    problems found but not yet older than the opening delay
//   orvo_alerts        the alerts (opened, resolved, acknowledged by whom, comment); an alert is
//                      opened once per subject while open (a unique key on `open_subject`)
//   orvo_alert_claims  one row per alert, recipient and kind of sending ("open", "repeat-<n>",
//                      "escalate", "resolved", "digest-<day>" with alert 0): whoever inserts it
//                      sends it
//   orvo_alert_msgs    the messages to send, one per recipient and planning pass whatever the
//                      number of alerts in it; kept and retried until sent or given up
//   orvo_alert_subs    the subscriptions
//
// The cycle functions (`Watch`, `Plan`, `Deliver`) take the moment to judge against, so tests
// run them directly; `startAlerts` runs them in a background loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <vector>

#include "core/task.h"
#include "endpoint/api.h"
#include "endpoint/router.h"
#include "forecast/fit.h"
#include "status/device_cache.h"
#include "storage/db.h"
#include "users/guard.h"
#include "wechat/wechat.h"

namespace orvo::alerts {

using std::chrono::milliseconds;

// The problem kinds an alert may be of: the device evaluation's health codes, then a battery or
// card forecast to reach its low mark within `due_days` ("<what>_due") and the camera anomaly
// rules ("anomaly_<rule>").
inline const std::vector<std::string> kKinds = {
    "lost_contact", "bad_sd",      "low_storage", "low_battery",    "long_queue",
    "nb_xfer",      "battery_due", "sd_due",      "anomaly_silent", "anomaly_storm"};

// One device in one problem, as a source of problems reports it.
struct Problem {
  std::string network, kind;
  int64_t skavid = 0;
  std::string device;                // the name the pages show: its usersn, else its skavid
  std::vector<std::string> cameras;  // a lost station: the cameras lost with it
  std::string detail;                // a forecast: what is due and when; an anomaly: what shows
  std::string Subject() const;       // "<network>/<kind>/<skavid>"
};

// Reports the problems of every device at `now`.
using ProblemSource = std::function<std::vector<Problem>(std::chrono::system_clock::time_point)>;

// The problems of the devices `cache` evaluates, as the pages show them: each health code of a
// device not on the ignore list (nor below an ignored station) is one problem; a lost device
// has only "lost_contact", and a lost station's lost cameras are named in its problem instead
// of raising their own.
ProblemSource DeviceProblems(std::shared_ptr<status::DeviceCache> cache);

// The due visits and camera anomalies of every network of `db`, as the forecast module lists
// them (its due list within `due_days`, its anomaly rules; ignored devices left out), read
// through a day cache of its own. `due_days` 0: no due problems.
ProblemSource ForecastProblems(storage::DB db, forecast::Settings settings, int due_days);

// The problems of all `sources` together.
ProblemSource Together(std::vector<ProblemSource> sources);

// A webhook that subscriptions name: where it posts and the secret it signs with.
struct Webhook {
  std::string url, secret;
};

// The SMTP server e-mails go through (STARTTLS required).
struct Smtp {
  std::string server;      // "smtp://host:port"
  std::string sender;      // the From address
  std::string user, pass;  // credentials; empty: none
  std::string ca_file;     // CA certificates to check the server with; empty: the system's
};

// A recipient that is no subscriber: a network's escalation contact.
struct Contact {
  std::string channel, target;
};

// The `alerts` section of the configuration.
struct Settings {
  bool enabled = false;                   // the task runs (the section is present)
  milliseconds every{60000};              // pause between cycles
  milliseconds open_after{600000};        // a problem opens an alert once this old
  milliseconds repeat_every{14400000};    // unacknowledged alerts are sent again; 0: never
  milliseconds escalate_after{43200000};  // then to the escalation contacts too; 0: never
  int digest_hour = 8;                    // local hour from which the daily digest goes out
  int due_days = 7;                       // a forecast due within this many days; 0: none
  int keep_days = 90;  // sent and given-up messages, claims of alerts resolved longer ago; 0: all
  milliseconds retry_first{60000};   // back-off after the first failed send, doubling
  milliseconds retry_most{3600000};  // up to this
  int retry_limit = 10;              // failed sends before a message is given up
  milliseconds timeout{10000};       // per send
  std::string base_url;              // this service's public address, for links
  std::map<std::string, Webhook> webhooks;
  Smtp smtp;
  std::map<std::string, std::vector<Contact>> escalation;  // by network
  // Subscribers without a role binding hear of nothing (`access.deny_unbound`); those with one
  // always hear only of the networks they see.
  bool deny_unbound = false;
};

// Sends one message on a channel to a target; raises when it was not delivered.
struct Outgoing {
  int64_t id = 0;
  std::string channel, target;
  nlohmann::ordered_json body;  // the message as the webhook posts it
};
using Sender = std::function<void(const Outgoing&)>;

// The channels under `settings`: "wechat" through `account` (null: none), "webhook" (a signed
// JSON POST to the named webhook), "email" (SMTP). An unknown channel raises.
Sender Channels(const Settings& settings, std::shared_ptr<wechat::Account> account);

// The lower-case hexadecimal HMAC-SHA256 of `body` under `secret`: the webhook signature.
std::string Signature(std::string_view secret, std::string_view body);

// One watch pass at `now`: records new problems, opens an alert for each problem older than
// `open_after` that has none open, resolves open alerts whose problem is gone, and writes each
// opening and resolution to the event log. Returns the number of alerts opened and resolved.
int Watch(storage::Pool& db, const std::vector<Problem>& problems, const Settings& settings,
          int64_t now_ms);

// One planning pass at `now`: for every subscriber (outside quiet hours, or the digest's hour)
// and escalation contact, claims what is due (first sends, repeats, escalations, resolutions of
// alerts a subscriber was sent, digests) and writes one message per recipient holding all of it.
// Returns the number of messages written.
int Plan(storage::Pool& db, const Settings& settings, int64_t now_ms);

// One delivery pass at `now`: sends the messages that are due, each leased so that no other
// instance sends it meanwhile; a failure is retried with back-off up to the limit, then given
// up with a log line. Stops between messages when `stop` is requested. Returns the number sent.
int Deliver(storage::Pool& db, const Sender& send, const Settings& settings, int64_t now_ms,
            const std::stop_token& stop = {});

// One retention pass at `now`: removes the messages sent or given up more than `keep_days` ago,
// the claims of alerts resolved that long ago and the digest claims as old; messages still to
// send, open alerts' claims and the alerts themselves stay. Nothing when `keep_days` is 0.
// Returns the number of rows removed.
int Prune(storage::Pool& db, const Settings& settings, int64_t now_ms);

// Starts the loop "alerts" on the server database: Watch, Plan and Deliver every
// `settings.every`, and Prune once an hour.
void startAlerts(Background& loops, storage::DB db, ProblemSource problems, Settings settings,
                 Sender send);

// The alerts of the database, newest first and at most 1,000: of `network` (empty: all), of `state`
// ("open", "resolved", "acked", "unacked"; empty: all), opened at or after `since_ms` (0: any).
nlohmann::ordered_json ListAlerts(storage::Operator& db, const std::string& network,
                                  const std::string& state, int64_t since_ms);

// Registers
//   GET    /api/alerts               the alerts (network, state, since: YYYY-MM-DD or ms)
//   POST   /api/alerts/ack           acknowledges alert "id" with "comment" as the caller
//   GET    /api/alerts/subs          the caller's subscriptions
//   POST   /api/alerts/subs          adds one (networks, kinds, channel, target, quiet, digest)
//   DELETE /api/alerts/subs          removes the caller's subscription "id"
// all behind `guard`; the caller is the user of the request's token.
void RegisterAlerts(endpoint::Router& router, const users::Guard& guard, storage::DB db,
                    Settings settings);

}  // namespace orvo::alerts
