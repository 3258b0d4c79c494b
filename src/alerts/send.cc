// Planning what is due for each recipient, delivering messages, and the channels.

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <set>

#include "alerts/alerts.h"
#include "alerts/internal.h"
#include "core/base64.h"
#include "core/failure.h"
#include "core/format.h"
#include "core/localtime.h"
#include "httpc/http_do.h"
#include "logger/logger.h"
#include "users/access.h"

namespace orvo::alerts {

namespace {

using Json = nlohmann::ordered_json;
constexpr int64_t kDayMs = 86400000, kHourMs = 3600000;

// A subscription row, decoded.
struct Sub {
  int64_t id = 0;
  std::set<std::string> networks, kinds;            // empty: all
  users::Scope scope = users::Scope::Everything();  // of its user: the networks it may hear of
  std::string channel, target;
  int quiet_from = -1, quiet_to = -1;  // minutes of the local day
  bool digest = false;

  bool Wants(const storage::Record& alert) const {
    return (networks.empty() || networks.count(alert.Str("network"))) &&
           scope.Sees(alert.Str("network")) && (kinds.empty() || kinds.count(alert.Str("kind")));
  }
  // Whether `minute` of the local day lies in the quiet hours (which may span midnight).
  bool Quiet(int minute) const {
    if (quiet_from < 0 || quiet_to < 0 || quiet_from == quiet_to) return false;
    return quiet_from < quiet_to ? minute >= quiet_from && minute < quiet_to
                                 : minute >= quiet_from || minute < quiet_to;
  }
};

std::set<std::string> stringSet(const std::string& text) {
  std::set<std::string> out;
  nlohmann::json j = nlohmann::json::parse(text.empty() ? "[]" : text, nullptr, false);
  if (j.is_array())
    for (const auto& v : j)
      if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

// Every subscription, each with the scope its user's role bindings give.
std::vector<Sub> subscriptions(storage::Operator& db, bool deny_unbound) {
  std::vector<Sub> out;
  const users::BoundScopes bound = users::ReadBindings(db);
  for (const storage::Record& r :
       storage::FetchRows(storage::Query(db, "SELECT * FROM orvo_alert_subs ORDER BY id"))) {
    out.push_back({r.Int("id"), stringSet(r.Str("networks")), stringSet(r.Str("kinds")),
                   users::ScopeAmong(bound, r.Str("user"), deny_unbound), r.Str("channel"),
                   r.Str("target"), static_cast<int>(r.Int("quiet_from")),
                   static_cast<int>(r.Int("quiet_to")), r.Int("digest") != 0});
  }
  return out;
}

// What one recipient is due: alerts with the kind of sending each is claimed under.
struct Due {
  std::string channel, target;
  bool digest = false;
  std::vector<std::pair<const storage::Record*, std::string>> items;  // alert (null: digest)
  std::string digestKind;
  std::vector<const storage::Record*> digestAlerts;
};

// The message text: the alerts' titles, the first ten of them when there are more.
std::string messageText(const Json& alerts, bool digest) {
  std::string text =
      digest ? Sprintf("每日告警汇总：%d条", alerts.size()) : Sprintf("%d条告警", alerts.size());
  size_t shown = 0;
  for (const Json& a : alerts) {
    if (++shown > 10) {
      text += Sprintf("；等%d条", alerts.size());
      break;
    }
    text += (shown == 1 ? "：" : "；") + a["title"].get<std::string>();
    if (!a["cameras"].empty()) {
      std::string names;
      for (const auto& c : a["cameras"])
        names += (names.empty() ? "" : ", ") + c.get<std::string>();
      text += "（相机: " + names + "）";
    }
    if (a.contains("reason") && a["reason"] == "escalate") text += "（升级）";
    if (a.contains("reason") && a["reason"] == "resolved") text += "（已恢复）";
  }
  return text;
}

// Writes one message for `recipient` with what it claims of `due`, in one transaction; the
// claims already taken (by another instance, or an earlier pass) are left out. Returns whether
// a message was written.
bool writeMessage(storage::Pool& db, const std::string& recipient, const Due& due,
                  const Settings& settings, int64_t now_ms) {
  bool written = false;
  storage::Retrying(db, "alert message", [&] {
    written = false;
    storage::Tx tx = storage::Begin(db);
    const int64_t id =
        storage::Exec(tx,
                      "INSERT INTO orvo_alert_msgs (recipient,channel,target,body,next_try,"
                      "created) VALUES (?,?,?,'{}',?,?)",
                      recipient, due.channel, due.target, now_ms, now_ms)
            .LastInsertId();
    auto claim = [&](int64_t alert, const std::string& kind) {
      return storage::Exec(tx,
                           "INSERT IGNORE INTO orvo_alert_claims (alert_id,recipient,kind,msg_id,"
                           "created) VALUES (?,?,?,?,?)",
                           alert, recipient, kind, id, now_ms)
                 .RowsAffected() == 1;
    };
    Json alerts = Json::array();
    if (due.digest) {
      if (!claim(0, due.digestKind)) return;
      for (const storage::Record* a : due.digestAlerts) alerts.push_back(AlertJson(*a));
    } else {
      for (const auto& [a, kind] : due.items) {
        if (!claim(a->Int("id"), kind)) continue;
        Json j = AlertJson(*a);
        j["reason"] = kind;
        alerts.push_back(std::move(j));
      }
    }
    if (alerts.empty()) return;  // rolled back: nothing of it was ours to send
    Json body = {{"id", id},
                 {"created", LocalDateTime(now_ms)},
                 {"digest", due.digest},
                 {"text", messageText(alerts, due.digest)},
                 {"url", settings.base_url + "/alerts.html"},
                 {"alerts", std::move(alerts)}};
    storage::Exec(tx, "UPDATE orvo_alert_msgs SET body=? WHERE id=?", body.dump(), id);
    tx.Commit();
    written = true;
  });
  return written;
}

// The back-off after the `attempts`-th failed send.
int64_t backoff(const Settings& s, int attempts) {
  int64_t pause = s.retry_first.count();
  for (int i = 1; i < attempts && pause < s.retry_most.count(); ++i) pause *= 2;
  return std::min(pause, s.retry_most.count());
}

std::string hex(const unsigned char* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

void postWebhook(const Settings& s, const Outgoing& m) {
  auto it = s.webhooks.find(m.target);
  if (it == s.webhooks.end()) Raisef("no webhook named '%s' is configured", m.target);
  httpc::ClientRequest request;
  request.method = "POST";
  request.url = it->second.url;
  request.body = m.body.dump();
  request.contentType = "application/json";
  request.headers = {"X-Orvo-Signature: sha256=" + Signature(it->second.secret, request.body),
                     Sprintf("X-Orvo-Delivery: %d", m.id)};
  request.timeout = s.timeout;
  request.reply_limit = 1 << 16;
  httpc::ClientResponse r = httpc::SendRequest(request);
  if (r.status < 200 || r.status > 299)
    Raisef("webhook '%s' answered %s", m.target, httpc::StatusText(r));
}

// Feeds the mail text to libcurl.
struct MailText {
  std::string text;
  size_t at = 0;
  static size_t read(char* buf, size_t size, size_t n, void* self) {
    auto* m = static_cast<MailText*>(self);
    size_t len = std::min(size * n, m->text.size() - m->at);
    std::copy_n(m->text.data() + m->at, len, buf);
    m->at += len;
    return len;
  }
};

void sendMail(const Settings& s, const Outgoing& m) {
  const Smtp& smtp = s.smtp;
  if (smtp.server.empty()) Raise("no SMTP server is configured");
  std::string subject = "orvo: " + m.body["text"].get<std::string>();
  if (subject.size() > 80) {  // cut on a UTF-8 character boundary
    size_t cut = 80;
    while (cut > 0 && (static_cast<unsigned char>(subject[cut]) & 0xC0) == 0x80) --cut;
    subject = subject.substr(0, cut) + "…";
  }
  std::string body = m.body["text"].get<std::string>() + "\r\n\r\n";
  for (const Json& a : m.body["alerts"])
    body += Sprintf("%s  %s  %s\r\n", a["opened"].is_string() ? a["opened"].get<std::string>() : "",
                    a["network"].get<std::string>(), a["title"].get<std::string>());
  body += "\r\n" + m.body["url"].get<std::string>() + "\r\n";
  MailText mail{"To: <" + m.target + ">\r\nFrom: <" + smtp.sender + ">\r\nSubject: =?UTF-8?B?" +
                EncodeBase64(subject) +
                "?=\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                "Content-Transfer-Encoding: 8bit\r\n" +
                Sprintf("Message-ID: <orvo-alert-%d@orvo>\r\n\r\n", m.id) + body};
  std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) Raise("out of memory");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> to(
      curl_slist_append(nullptr, ("<" + m.target + ">").c_str()), curl_slist_free_all);
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(c.get(), CURLOPT_URL, smtp.server.c_str());
  curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c.get(), CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  if (!smtp.ca_file.empty()) curl_easy_setopt(c.get(), CURLOPT_CAINFO, smtp.ca_file.c_str());
  if (!smtp.user.empty()) {
    curl_easy_setopt(c.get(), CURLOPT_USERNAME, smtp.user.c_str());
    curl_easy_setopt(c.get(), CURLOPT_PASSWORD, smtp.pass.c_str());
  }
  curl_easy_setopt(c.get(), CURLOPT_MAIL_FROM, ("<" + smtp.sender + ">").c_str());
  curl_easy_setopt(c.get(), CURLOPT_MAIL_RCPT, to.get());
  curl_easy_setopt(c.get(), CURLOPT_READFUNCTION, &MailText::read);
  curl_easy_setopt(c.get(), CURLOPT_READDATA, &mail);
  curl_easy_setopt(c.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, error);
  // The error text names the server, never the credentials.
  if (CURLcode rc = curl_easy_perform(c.get()); rc != CURLE_OK)
    Raisef("SMTP %s: %s", smtp.server, error[0] ? error : curl_easy_strerror(rc));
}

}  // namespace

std::string Signature(std::string_view secret, std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &size))
    Raise("HMAC-SHA256 failed");
  return hex(digest, size);
}

Sender Channels(const Settings& settings, std::shared_ptr<wechat::Account> account) {
  return [settings, account](const Outgoing& m) {
    if (m.channel == "webhook") return postWebhook(settings, m);
    if (m.channel == "email") return sendMail(settings, m);
    if (m.channel == "wechat") {
      if (!account) Raise("WeChat is not configured");
      return account->SendMessage(m.target, m.body["text"].get<std::string>(),
                                  m.body["created"].get<std::string>());
    }
    Raisef("unknown channel '%s'", m.channel);
  };
}

int Plan(storage::Pool& db, const Settings& settings, int64_t now_ms) {
  const std::vector<storage::Record> open = storage::FetchRows(
      storage::Query(db, "SELECT * FROM orvo_alerts WHERE resolved=0 AND acked=0 ORDER BY id"));
  std::set<std::tuple<int64_t, std::string, std::string>> claimed;
  std::map<std::pair<int64_t, std::string>, int64_t> firstSent;  // (alert, recipient) -> ms
  for (const storage::Record& r : storage::FetchRows(storage::Query(
           db,
           "SELECT c.alert_id,c.recipient,c.kind,c.created FROM orvo_alert_claims c JOIN "
           "orvo_alerts a ON a.id=c.alert_id WHERE a.resolved=0 AND a.acked=0"))) {
    claimed.emplace(r.Int("alert_id"), r.Str("recipient"), r.Str("kind"));
    if (r.Str("kind") == "open")
      firstSent[{r.Int("alert_id"), r.Str("recipient")}] = r.Int("created");
  }
  auto taken = [&](int64_t alert, const std::string& recipient, const std::string& kind) {
    return claimed.count({alert, recipient, kind}) > 0;
  };

  // Alerts resolved in the last day whose opening a subscriber was sent, by recipient: they are
  // told of the resolution once.
  std::map<std::string, std::vector<storage::Record>> resolved;
  for (storage::Record& r : storage::FetchRows(storage::Query(
           db,
           "SELECT a.*,c.recipient FROM orvo_alert_claims c JOIN orvo_alerts a ON a.id=c.alert_id "
           "WHERE c.kind='open' AND a.resolved>=? AND NOT EXISTS (SELECT 1 FROM orvo_alert_claims "
           "r WHERE r.alert_id=c.alert_id AND r.recipient=c.recipient AND r.kind='resolved') "
           "ORDER BY a.id",
           now_ms - kDayMs)))
    resolved[r.Str("recipient")].push_back(std::move(r));

  const std::tm local = LocalTm(now_ms / 1000);
  const int minute = local.tm_hour * 60 + local.tm_min;
  std::map<std::string, Due> due;  // by recipient
  std::vector<storage::Record> lastDay;
  bool lastDayRead = false;
  for (const Sub& sub : subscriptions(db, settings.deny_unbound)) {
    const std::string recipient = Sprintf("sub:%d", sub.id);
    Due& d = due[recipient];
    d.channel = sub.channel;
    d.target = sub.target;
    if (sub.digest) {
      if (local.tm_hour < settings.digest_hour) continue;
      d.digest = true;
      d.digestKind = "digest-" + DayText(now_ms);
      if (!lastDayRead) {
        lastDay = storage::FetchRows(storage::Query(
            db, "SELECT * FROM orvo_alerts WHERE opened>=? OR resolved=0 ORDER BY id",
            now_ms - kDayMs));
        lastDayRead = true;
      }
      for (const storage::Record& a : lastDay)
        if (sub.Wants(a)) d.digestAlerts.push_back(&a);
      continue;
    }
    if (sub.Quiet(minute)) continue;
    for (const storage::Record& a : resolved[recipient]) d.items.emplace_back(&a, "resolved");
    for (const storage::Record& a : open) {
      if (!sub.Wants(a)) continue;
      const int64_t id = a.Int("id");
      auto first = firstSent.find({id, recipient});
      if (first == firstSent.end()) {
        d.items.emplace_back(&a, "open");
        continue;
      }
      // Repeats count from the first send to this recipient (which quiet hours may have held).
      const int64_t age = now_ms - first->second;
      if (settings.repeat_every.count() > 0 && age >= settings.repeat_every.count()) {
        const std::string kind = Sprintf("repeat-%d", age / settings.repeat_every.count());
        if (!taken(id, recipient, kind)) d.items.emplace_back(&a, kind);
      }
    }
  }
  if (settings.escalate_after.count() > 0) {
    for (const storage::Record& a : open) {
      if (now_ms - a.Int("opened") < settings.escalate_after.count()) continue;
      auto it = settings.escalation.find(a.Str("network"));
      if (it == settings.escalation.end()) continue;
      for (const Contact& c : it->second) {
        const std::string recipient = "esc:" + c.channel + ":" + c.target;
        if (taken(a.Int("id"), recipient, "escalate")) continue;
        Due& d = due[recipient];
        d.channel = c.channel;
        d.target = c.target;
        d.items.emplace_back(&a, "escalate");
      }
    }
  }
  int written = 0;
  for (const auto& [recipient, d] : due) {
    if (d.digest ? d.digestAlerts.empty() : d.items.empty()) continue;
    if (writeMessage(db, recipient, d, settings, now_ms)) ++written;
  }
  return written;
}

int Deliver(storage::Pool& db, const Sender& send, const Settings& settings, int64_t now_ms,
            const std::stop_token& stop) {
  // Longer than a send may take, so that a lease runs out only when its holder is gone.
  const int64_t lease = std::max<int64_t>(3 * settings.timeout.count(), 60000);
  int sent = 0;
  for (const storage::Record& m : storage::FetchRows(storage::Query(
           db,
           "SELECT id,channel,target,body,attempts FROM orvo_alert_msgs WHERE state=0 AND "
           "next_try<=? AND lease_until<=? ORDER BY id LIMIT 200",
           now_ms, now_ms))) {
    if (stop.stop_requested()) break;
    const int64_t id = m.Int("id");
    if (storage::Exec(db,
                      "UPDATE orvo_alert_msgs SET lease_until=? WHERE id=? AND state=0 AND "
                      "lease_until<=?",
                      now_ms + lease, id, now_ms)
            .RowsAffected() != 1)
      continue;  // another instance has it
    Outgoing out{id, m.Str("channel"), m.Str("target"), Json::parse(m.Str("body"))};
    std::exception_ptr failure = Catch([&] { send(out); }, [](std::exception_ptr e) { return e; });
    if (!failure) {
      storage::Exec(db, "UPDATE orvo_alert_msgs SET state=1,sent=?,lease_until=0 WHERE id=?",
                    NowMs(), id);
      logger::Log("alert message {{id}} sent by {{channel}}", "id", id, "channel", out.channel);
      ++sent;
      continue;
    }
    const int attempts = static_cast<int>(m.Int("attempts")) + 1;
    const std::string why = ErrorText(failure).substr(0, 1000);
    if (attempts >= settings.retry_limit) {
      storage::Exec(db,
                    "UPDATE orvo_alert_msgs SET state=2,attempts=?,lease_until=0,last_error=? "
                    "WHERE id=?",
                    attempts, why, id);
      logger::Log("alert message {{id}} given up after {{attempts}} failed sends", "id", id,
                  "attempts", attempts, "channel", out.channel, "error", why);
    } else {
      const int64_t next = now_ms + backoff(settings, attempts);
      storage::Exec(db,
                    "UPDATE orvo_alert_msgs SET attempts=?,next_try=?,lease_until=0,last_error=? "
                    "WHERE id=?",
                    attempts, next, why, id);
      logger::Log("alert message {{id}} not sent, trying again at {{next}}", "id", id, "next",
                  LocalDateTime(next), "channel", out.channel, "error", why);
    }
  }
  return sent;
}

int Prune(storage::Pool& db, const Settings& settings, int64_t now_ms) {
  if (settings.keep_days <= 0) return 0;
  const int64_t before = now_ms - settings.keep_days * kDayMs;
  // In batches, so that no statement holds many rows' locks while the other passes run.
  auto batches = [&](const char* sql) {
    int n = 0;
    int64_t done = 0;
    do {
      done = storage::Exec(db, sql, before).RowsAffected();
      n += static_cast<int>(done);
    } while (done == 1000);
    return n;
  };
  const int n =
      batches("DELETE FROM orvo_alert_msgs WHERE state IN (1,2) AND created<? LIMIT 1000") +
      batches(
          "DELETE FROM orvo_alert_claims WHERE alert_id IN (SELECT id FROM orvo_alerts WHERE "
          "resolved<>0 AND resolved<?) LIMIT 1000") +
      batches("DELETE FROM orvo_alert_claims WHERE alert_id=0 AND created<? LIMIT 1000");
  if (n > 0)
    logger::Log("alerts: removed {{rows}} messages and claims older than {{days}} days", "rows", n,
                "days", settings.keep_days);
  return n;
}

void startAlerts(Background& loops, storage::DB db, ProblemSource problems, Settings settings,
                 Sender send) {
  const milliseconds every = settings.every;
  auto pruned = std::make_shared<int64_t>(0);  // when the last retention pass ran
  loops.Start(
      "alerts", every,
      [db, problems = std::move(problems), settings = std::move(settings), send = std::move(send),
       pruned] {
        const int64_t now = NowMs();
        Watch(*db, problems(std::chrono::system_clock::now()), settings, now);
        Plan(*db, settings, now);
        Deliver(*db, send, settings, now, ThisLoopStopToken());
        if (now - *pruned >= kHourMs) {
          Prune(*db, settings, now);
          *pruned = now;
        }
        return settings.every;
      },
      every);
}

}  // namespace orvo::alerts
