#include "app/config.h"

#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "core/duration.h"
#include "core/failure.h"

namespace orvo::app {

namespace {

using storage::ConnCtrl;
using storage::DSN;

[[noreturn]] void typeError(const YAML::Node& n, std::string_view into) {
  // yaml-cpp tags a quoted scalar "!", so it is reported as !!str, while a plain one such as 65536
  // becomes !!scalar. Marks count lines from zero, hence the + 1 below.
  std::string tag = n.IsScalar()     ? (n.Tag() == "!" ? "!!str" : "!!" + std::string("scalar"))
                    : n.IsSequence() ? "!!seq"
                                     : "!!map";
  std::string shown = n.IsScalar() ? " `" + n.Scalar() + "`" : "";
  Raisef("yaml: line %d: cannot unmarshal %s%s into %s", n.Mark().line + 1, tag, shown, into);
}

// The existence test comes first because a lookup of an absent key yields an invalid node. Absent
// keys and explicit nulls are thereby treated alike.
bool isNull(const YAML::Node& n) { return !n || n.IsNull(); }

// A node of the file with its key path ("database.*.conn.max_open"), so that every key the
// reader looks up can be listed (`ParseConfig`'s `keys`). Names of the user's choosing
// (databases, remotes, connection parameters) appear as "*", list items as "[]".
struct Node {
  YAML::Node yaml;
  std::string path;
  std::set<std::string>* keys = nullptr;

  Node operator[](std::string_view key) const {
    const std::string p = path.empty() ? std::string(key) : path + "." + std::string(key);
    // Recorded before the lookup, so a key counts as looked up even when the file leaves it out.
    if (keys) keys->insert(p);
    // The const overload of yaml-cpp's operator[] returns an invalid node for a missing key
    // instead of adding one to the tree. It throws on a scalar, which is why sections pass through
    // requireMap before their keys are read.
    const YAML::Node& y = yaml;
    return {y[std::string(key)], p, keys};
  }
  // This map, whose keys are names of the user's choosing, as the path of each entry.
  Node entries() const {
    if (keys) keys->insert(path + ".*");
    return {yaml, path + ".*", keys};
  }
  // This list as the path of each item.
  Node items() const { return {yaml, path + "[]", keys}; }
  // `n` (an entry of `entries` or an item of `items`) under this path.
  Node as(const YAML::Node& n) const { return {n, path, keys}; }
  // Lets a Node go straight to the converters that take a plain YAML node. Only code that extends
  // the path, such as stringMap, has to take the wrapper itself.
  operator const YAML::Node&() const { return yaml; }
};

std::string str(const YAML::Node& n) {
  if (isNull(n)) return {};
  if (!n.IsScalar()) typeError(n, "string");
  return n.Scalar();
}

template <class T>
T integer(const YAML::Node& n, std::string_view type) {
  if (isNull(n)) return T{};
  if (!n.IsScalar()) typeError(n, type);
  std::string s = n.Scalar();
  std::string digits = s;
  int base = 10;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.erase(0, 1);
  }
  // A prefix needs at least one character after it. A bare "0x" stays in base ten and fails at the
  // 'x'.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16, digits.erase(0, 2);
  } else if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'o' || digits[1] == 'O')) {
    base = 8, digits.erase(0, 2);
  }
  digits.erase(std::remove(digits.begin(), digits.end(), '_'), digits.end());
  __int128 v = 0;
  // Nothing left after the sign, prefix and underscores is an error, not zero.
  bool ok = !digits.empty();
  for (char c : digits) {
    int d = std::isdigit(static_cast<unsigned char>(c))    ? c - '0'
            : std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                           : 99;
    // Also refuses hex letters in a decimal number and 8 or 9 in an octal one, since 99 and the
    // letter values exceed the base.
    if (d >= base) {
      ok = false;
      break;
    }
    v = v * base + d;
    // Stops a long digit string before it can overflow 128 bits. The value is then already beyond
    // any 64-bit limit, with either sign, so the range check below rejects it.
    if (v > (static_cast<__int128>(1) << 64)) break;
  }
  if (neg) v = -v;
  if (!ok || v < static_cast<__int128>(std::numeric_limits<T>::min()) ||
      v > static_cast<__int128>(std::numeric_limits<T>::max()))
    typeError(n, type);
  return static_cast<T>(v);
}

bool boolean(const YAML::Node& n) {
  if (isNull(n)) return false;
  if (!n.IsScalar()) typeError(n, "bool");
  std::string s = n.Scalar();
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  typeError(n, "bool");
}

std::map<std::string, std::string> stringMap(const Node& n) {
  std::map<std::string, std::string> m;
  // Called only to record the "*" path, and before the null check, so that the path is listed even
  // when the map is absent.
  n.entries();
  if (isNull(n)) return m;
  if (!n.yaml.IsMap()) typeError(n, "map[string]string");
  // A null value becomes an empty string, and of two equal keys the later one wins.
  for (const auto& kv : n.yaml) m[str(kv.first)] = str(kv.second);
  return m;
}

std::vector<std::string> stringList(const YAML::Node& n) {
  std::vector<std::string> v;
  if (isNull(n)) return v;
  if (!n.IsSequence()) typeError(n, "[]string");
  for (const auto& e : n) v.push_back(str(e));
  return v;
}

void requireMap(const YAML::Node& n, std::string_view type) {
  if (!isNull(n) && !n.IsMap()) typeError(n, type);
}

std::chrono::milliseconds duration(const YAML::Node& n) {
  if (isNull(n)) return std::chrono::milliseconds(0);
  if (!n.IsScalar()) typeError(n, "time.Duration");
  try {
    return ParseDuration(n.Scalar());
  } catch (const Error&) {
    // Replaces the parser's own message with one that gives the line and the text, as for other
    // types.
    typeError(n, "time.Duration");
  }
}

DSN decodeDSN(const Node& n) {
  requireMap(n, "rowd.DSN");
  DSN d;
  // An entry with nothing under its name yields a default DSN, not an error.
  if (isNull(n)) return d;
  d.host = str(n["host"]);
  d.port = integer<int>(n["port"], "int");
  d.user = str(n["user"]);
  d.pass = str(n["pass"]);
  d.name = str(n["name"]);
  d.hosts = stringList(n["hosts"]);
  d.args = stringMap(n["args"]);
  // The optional `conn` is set only when the section is present. Within it, a missing key is
  // stored as zero, so `conn: {max_open: 5}` gives max_idle 0.
  if (const Node c = n["conn"]; !isNull(c)) {
    requireMap(c, "rowd.ConnCtrl");
    ConnCtrl cc;
    cc.life_time = duration(c["life_time"]);
    cc.max_open = integer<int>(c["max_open"], "int");
    cc.max_idle = integer<int>(c["max_idle"], "int");
    cc.idle_time = duration(c["idle_time"]);
    d.conn = cc;
  }
  return d;
}

// Sets `into` from `n` when the file gives it; a count below 1 is refused, naming the key.
template <class T>
void atLeastOne(const Node& n, T& into, std::string_view type) {
  if (isNull(n)) return;
  into = integer<T>(n, type);
  if (into < 1) Raisef("%s must be at least 1", n.path);
}

// A number of at least 0 (a threshold or a factor), naming the key when it is none.
double nonNegative(const Node& n) {
  if (!n.yaml.IsScalar()) typeError(n, "float64");
  double v = 0;
  const std::string& s = n.yaml.Scalar();
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) typeError(n, "float64");
  if (v < 0) Raisef("%s must not be negative", n.path);
  return v;
}

// `forecast`: the thresholds of the battery and card forecasts and of the anomaly rules.
void readForecast(const Node& f, forecast::Settings& s) {
  requireMap(f, "main.forecast");
  static constexpr struct {
    const char* key;
    double forecast::Settings::*field;
  } kNumbers[] = {{"low_battery_pct", &forecast::Settings::low_battery_pct},
                  {"refill_points", &forecast::Settings::refill_points},
                  {"station_low_volts", &forecast::Settings::station_low_volts},
                  {"station_empty_volts", &forecast::Settings::station_empty_volts},
                  {"station_refill_volts", &forecast::Settings::station_refill_volts},
                  {"low_free_pct", &forecast::Settings::low_free_pct},
                  {"swap_used_pct", &forecast::Settings::swap_used_pct},
                  {"station_low_free_mb", &forecast::Settings::station_low_free_mb},
                  {"station_swap_mb", &forecast::Settings::station_swap_mb},
                  {"storm_factor", &forecast::Settings::storm_factor},
                  {"clock_minutes", &forecast::Settings::clock_minutes},
                  {"moved_meters", &forecast::Settings::moved_meters},
                  {"reboot_per_day", &forecast::Settings::reboot_per_day}};
  for (const auto& k : kNumbers) {
    if (const Node n = f[k.key]; !isNull(n)) s.*k.field = nonNegative(n);
  }
  static constexpr struct {
    const char* key;
    int forecast::Settings::*field;
  } kCounts[] = {{"window_days", &forecast::Settings::window_days},
                 {"min_basis_days", &forecast::Settings::min_basis_days},
                 {"silent_days", &forecast::Settings::silent_days},
                 {"storm_min_shots", &forecast::Settings::storm_min_shots},
                 {"storm_median_days", &forecast::Settings::storm_median_days},
                 {"moved_days", &forecast::Settings::moved_days}};
  for (const auto& k : kCounts) atLeastOne(f[k.key], s.*k.field, "int");
  if (s.min_basis_days < 2) Raisef("%s.min_basis_days must be at least 2", f.path);
  if (s.window_days > 400) Raisef("%s.window_days must be at most 400", f.path);
  if (s.moved_days > 400) Raisef("%s.moved_days must be at most 400", f.path);
  static constexpr struct {
    const char* key;
    bool forecast::Settings::*field;
  } kSwitches[] = {{"silent_on", &forecast::Settings::silent_on},
                   {"storm_on", &forecast::Settings::storm_on},
                   {"clock_on", &forecast::Settings::clock_on},
                   {"moved_on", &forecast::Settings::moved_on},
                   {"reboot_on", &forecast::Settings::reboot_on}};
  for (const auto& k : kSwitches) {
    if (const Node n = f[k.key]; !isNull(n)) s.*k.field = boolean(n);
  }
}

// `map`: the tile layer of the map page (a URL template with {z}, {x} and {y}, over http(s) or
// a path of this server) and its credit, whether positions are drawn in GCJ-02, the horizon of
// the due visits it shows and how long it keeps what it read of positions and forecasts.
void readMap(const Node& m, geo::Settings& s) {
  requireMap(m, "main.map");
  if (const Node t = m["tiles"]; !isNull(t)) {
    requireMap(t, "main.tiles");
    s.tiles = str(t["url"]);
    s.attribution = str(t["attribution"]);
    const bool web = s.tiles.starts_with("https://") || s.tiles.starts_with("http://") ||
                     (s.tiles.starts_with("/") && !s.tiles.starts_with("//"));
    if (!s.tiles.empty() &&
        (!web || s.tiles.find("{z}") == std::string::npos ||
         s.tiles.find("{x}") == std::string::npos || s.tiles.find("{y}") == std::string::npos))
      Raisef("%s.url must be an http(s) address or a path with {z}, {x} and {y}", t.path);
  }
  if (const Node n = m["gcj02"]; !isNull(n)) s.gcj02 = boolean(n);
  atLeastOne(m["due_days"], s.due_days, "int");
  if (const Node r = m["refresh"]; !isNull(r)) {
    s.refresh = duration(r);
    if (s.refresh.count() < 0) Raisef("%s must not be negative", r.path);
  }
  if (s.due_days > 365) Raisef("%s.due_days must be at most 365", m.path);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// `server.hosts`: host names (letters, digits, "-", "_", "."), lower case. An entry with a
// scheme, a port or a path would never match a Host and is refused.
std::vector<std::string> hostNames(const Node& n) {
  std::vector<std::string> names = stringList(n);
  for (std::string& name : names) {
    const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
    if (!ok) Raisef("%s: %q is not a host name (no scheme, port or path)", n.path, name);
    name = lower(std::move(name));
  }
  return names;
}

// The example seed the documentation once printed: tokens signed with it can be made by
// anyone who read it.
constexpr std::string_view kPublishedSeed = "00112233445566778899aabbccddeeff";

// Why the 32 hexadecimal digits of `seed` are too easy to guess, "" when they are not: the
// published example, fewer than 8 different digits, a run in which every digit is its
// predecessor, or one above or below it (0123..., fedc..., 00112233...), or a block of at
// most 16 digits repeated. A random seed has fewer than 8 different digits about once in 28
// million draws, and is caught by the others far more rarely still.
std::string weakSeed(std::string_view seed) {
  const std::string s = lower(std::string(seed));
  if (s == kPublishedSeed) return "it is the example printed in the documentation";
  if (std::set<char>(s.begin(), s.end()).size() < 8) return "fewer than 8 different digits";
  auto value = [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10;
  };
  bool run = true;
  for (size_t i = 1; i < s.size() && run; ++i) {
    const int step = (value(s[i]) - value(s[i - 1]) + 16) % 16;
    run = step == 0 || step == 1 || step == 15;
  }
  if (run) return "its digits run up or down";
  for (size_t period = 1; period <= 16; ++period) {
    if (s.substr(period) == s.substr(0, s.size() - period)) return "it repeats a short block";
  }
  return {};
}

// `token_seed`: a seed that will sign tokens (32 hexadecimal digits) must not be guessable.
// Other texts are judged by the start-up check, which needs a seed only when HTTP runs.
void checkTokenSeed(const std::string& seed) {
  const bool hex = seed.size() == 32 && std::all_of(seed.begin(), seed.end(), [](char c) {
                     return std::isxdigit(static_cast<unsigned char>(c));
                   });
  if (!hex) return;
  if (const std::string why = weakSeed(seed); !why.empty())
    Raisef(
        "token_seed is refused: %s, so tokens signed with it can be forged; make a new one "
        "with `openssl rand -hex 16`",
        why);
}

// Whether the text holds a document at all (an empty file or only comments does not).
bool hasDocument(const std::string& text) {
  struct Ignore : YAML::EventHandler {
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
  } ignore;
  std::istringstream in(text);
  return YAML::Parser(in).HandleNextDocument(ignore);
}

// The `alerts` section. Pauses must be positive; delays, repeats and escalation may be 0
// (at once, never, never).
void parseAlerts(const Node& a, alerts::Settings& s) {
  requireMap(a, "main.alerts");
  s.enabled = true;
  static constexpr struct {
    const char* key;
    milliseconds alerts::Settings::*field;
    bool pause;
  } kKeys[] = {{"every", &alerts::Settings::every, true},
               {"open_after", &alerts::Settings::open_after, false},
               {"repeat_every", &alerts::Settings::repeat_every, false},
               {"escalate_after", &alerts::Settings::escalate_after, false},
               {"retry_first", &alerts::Settings::retry_first, true},
               {"retry_most", &alerts::Settings::retry_most, true},
               {"timeout", &alerts::Settings::timeout, true}};
  for (const auto& k : kKeys) {
    const Node d = a[k.key];
    if (isNull(d)) continue;
    const milliseconds v = s.*k.field = duration(d);
    if (k.pause && v.count() <= 0) Raisef("%s must be longer than 0s", d.path);
    if (v.count() < 0) Raisef("%s must not be negative", d.path);
  }
  if (const Node h = a["digest_hour"]; !isNull(h)) {
    s.digest_hour = integer<int>(h, "int");
    if (s.digest_hour < 0 || s.digest_hour > 23) Raisef("%s must be from 0 to 23", h.path);
  }
  atLeastOne(a["retry_limit"], s.retry_limit, "int");
  if (const Node d = a["due_days"]; !isNull(d)) {
    s.due_days = integer<int>(d, "int");
    if (s.due_days < 0 || s.due_days > 365) Raisef("%s must be from 0 to 365", d.path);
  }
  // Resolutions are told from the claims of the last day, so those stay.
  if (const Node k = a["keep_days"]; !isNull(k)) {
    s.keep_days = integer<int>(k, "int");
    if (s.keep_days != 0 && (s.keep_days < 2 || s.keep_days > 3650))
      Raisef("%s must be 0 or from 2 to 3650", k.path);
  }
  s.base_url = str(a["base_url"]);
  if (const Node w = a["webhooks"]; !isNull(w)) {
    requireMap(w, "map[string]main.webhook");
    const Node each = w.entries();
    for (const auto& kv : w.yaml) {
      const Node hook = each.as(kv.second);
      requireMap(hook, "main.webhook");
      alerts::Webhook& out = s.webhooks[str(kv.first)];
      out.url = str(hook["url"]);
      out.secret = str(hook["secret"]);
      if (out.url.empty() || out.secret.empty()) Raisef("%s needs 'url' and 'secret'", hook.path);
    }
  }
  if (const Node m = a["email"]; !isNull(m)) {
    requireMap(m, "main.email");
    s.smtp.server = str(m["server"]);
    s.smtp.sender = str(m["sender"]);
    s.smtp.user = str(m["user"]);
    s.smtp.pass = str(m["pass"]);
    s.smtp.ca_file = str(m["ca_file"]);
  }
  if (const Node e = a["escalation"]; !isNull(e)) {
    requireMap(e, "map[string][]main.contact");
    const Node each = e.entries();
    for (const auto& kv : e.yaml) {
      const Node list = each.as(kv.second);
      if (!list.yaml.IsSequence()) typeError(list, "[]main.contact");
      const Node items = list.items();
      for (const auto& item : list.yaml) {
        const Node contact = items.as(item);
        requireMap(contact, "main.contact");
        alerts::Contact to{str(contact["channel"]), str(contact["target"])};
        if (to.channel != "wechat" && to.channel != "webhook" && to.channel != "email")
          Raisef("%s: channel must be wechat, webhook or email", contact.path);
        if (to.channel == "webhook" && !s.webhooks.count(to.target))
          Raisef("%s: no webhook named '%s'", contact.path, to.target);
        s.escalation[str(kv.first)].push_back(std::move(to));
      }
    }
  }
}

}  // namespace

std::vector<std::string> DefaultHosts() {
  std::vector<std::string> hosts;
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0' && lower(name) != "localhost")
    hosts.push_back(lower(name));
  hosts.push_back("localhost");
  return hosts;
}

Config ParseConfig(std::string_view text, std::set<std::string>* keys) {
  // Only the first document is read: yaml-cpp's LoadAll never ends on some malformed texts
  // (it keeps adding empty documents until memory runs out).
  Node root{{}, "", keys};
  try {
    const std::string all(text);
    if (!hasDocument(all)) Raise("EOF");
    root.yaml = YAML::Load(all);
  } catch (const YAML::Exception& e) {
    Raisef("yaml: line %d: %s", e.mark.line + 1, e.msg);
  }
  requireMap(root, "main.config");
  Config c;
  if (isNull(root)) return c;

  if (const Node s = root["server"]; !isNull(s)) {
    requireMap(s, "main.server");
    c.server.db = str(s["db"]);
    c.server.http = boolean(s["http"]);
    atLeastOne(s["max_connections"], c.server.max_connections, "int");
    if (const Node h = s["hosts"]; !isNull(h)) c.server.hosts = hostNames(h);
    atLeastOne(s["client_connections"], c.server.client_connections, "int");
    atLeastOne(s["exports"], c.server.exports, "int");
  }
  if (const Node d = root["database"]; !isNull(d)) {
    requireMap(d, "map[string]rowd.DSN");
    const Node each = d.entries();
    for (const auto& kv : d.yaml) {
      DSN dsn = decodeDSN(each.as(kv.second));
      const std::string name = str(kv.first);
      try {
        storage::DSNString(dsn);  // judges hosts, ports, user and timeouts
      } catch (const std::exception& e) {
        Raisef("database %q: %s", name, e.what());
      }
      c.database[name] = std::move(dsn);
    }
  }
  if (const Node z = root["zamp"]; !isNull(z)) {
    requireMap(z, "main.zamp");
    c.zamp.addr = str(z["addr"]);
    c.zamp.user = str(z["user"]);
    c.zamp.pass = str(z["pass"]);
  }
  c.token_seed = str(root["token_seed"]);
  checkTokenSeed(c.token_seed);
  c.work_dir = str(root["work_dir"]);
  c.wx.token = str(root["wx_token"]);
  c.wx.appid = str(root["wx_appid"]);
  c.wx.secret = str(root["wx_secret"]);
  c.wx.redirect = str(root["wx_redirect"]);
  c.wx.template_id = str(root["wx_template_id"]);
  if (const Node n = root["wx_api_host"]; !isNull(n)) c.wx.api_host = str(n);
  if (const Node n = root["wx_auth_host"]; !isNull(n)) c.wx.auth_host = str(n);
  if (const Node n = root["wx_scheme"]; !isNull(n)) c.wx.scheme = str(n);
  if (const Node hs = root["handlers"]; !isNull(hs)) {
    if (!hs.yaml.IsSequence()) typeError(hs, "[]main.orvoHandler");
    const Node items = hs.items();
    for (const auto& item : hs.yaml) {
      const Node h = items.as(item);
      requireMap(h, "main.orvoHandler");
      orvoHandler oh;
      if (!isNull(h)) {
        oh.type = str(h["type"]);
        oh.db = str(h["db"]);
        oh.remotes = stringMap(h["remotes"]);
      }
      c.handlers.push_back(std::move(oh));
    }
  }
  c.cidr = stringList(root["cidr"]);
  if (const Node l = root["logging"]; !isNull(l)) {
    requireMap(l, "kelp.LogConfig");
    c.logging.path = str(l["path"]);
    c.logging.split = integer<int64_t>(l["split"], "int64");
    c.logging.keep = integer<int64_t>(l["keep"], "int");
    c.logging.debug = boolean(l["debug"]);
    c.logging.trace = integer<uint8_t>(l["trace"], "uint8");
  }
  if (const Node p = root["port"]; !isNull(p)) c.port = integer<uint16_t>(p, "uint16");
  if (const Node u = root["ums"]; !isNull(u)) {
    requireMap(u, "main.ums");
    c.ums.addr = str(u["addr"]);
  }
  if (const Node cd = root["cors_domains"]; !isNull(cd)) c.cors_domains = stringList(cd);
  atLeastOne(root["reply_limit"], c.reply_limit, "uint64");
  if (const Node l = root["loops"]; !isNull(l)) {
    requireMap(l, "main.loops");
    // Pauses between cycles must be positive (a loop without one spins); the delays before
    // a task's first run may be 0, which starts it at once.
    static constexpr struct {
      const char* key;
      milliseconds LoopTiming::*field;
      bool pause;
    } kKeys[] = {{"busy", &LoopTiming::busy, true},          {"idle", &LoopTiming::idle, true},
                 {"networks", &LoopTiming::networks, false}, {"params", &LoopTiming::params, false},
                 {"history", &LoopTiming::history, false},   {"sizes", &LoopTiming::sizes, true},
                 {"dbwait", &LoopTiming::dbwait, true},      {"hourly", &LoopTiming::hourly, true}};
    for (const auto& k : kKeys) {
      const Node d = l[k.key];
      if (isNull(d)) continue;
      const milliseconds v = c.loops.*k.field = duration(d);
      if (k.pause && v.count() <= 0) Raisef("%s must be longer than 0s", d.path);
      if (v.count() < 0) Raisef("%s must not be negative", d.path);
    }
  }

  if (const Node a = root["alerts"]; !isNull(a)) parseAlerts(a, c.alerts);
  if (const Node f = root["forecast"]; !isNull(f)) readForecast(f, c.forecast);
  if (const Node v = root["visits"]; !isNull(v)) {
    requireMap(v, "main.visits");
    if (const Node d = v["stale_days"]; !isNull(d)) {
      c.visits.stale_days = integer<int>(d, "int");
      if (c.visits.stale_days < 0 || c.visits.stale_days > 3650)
        Raisef("%s must be between 0 and 3650", d.path);
    }
  }
  if (const Node m = root["map"]; !isNull(m)) readMap(m, c.map);
  if (const Node a = root["access"]; !isNull(a)) {
    requireMap(a, "main.access");
    c.access.deny_unbound = boolean(a["deny_unbound"]);
    if (const Node r = a["refresh"]; !isNull(r)) {
      c.access.refresh = duration(r);
      if (c.access.refresh.count() <= 0) Raisef("%s must be longer than 0s", r.path);
    }
  }
  c.alerts.deny_unbound = c.access.deny_unbound;

  for (const auto& entry : c.cidr) c.trusted.Add(ParseCidr(entry));
  return c;
}

Config ReadConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is read right after the failed open, before another call can change it.
  if (!in) Raisef("open %s: %s", path, std::strerror(errno));
  std::stringstream ss;
  // An empty file leaves the stream's text empty, which ParseConfig then reports as "EOF".
  ss << in.rdbuf();
  return ParseConfig(ss.str());
}

}  // namespace orvo::app
