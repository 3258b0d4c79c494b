#pragma once
// Who may see and do what: role bindings per network, the scope they give one request, the rule
// of every guarded route, and the append-only audit log.
//
// A binding gives a user (a user-management login, or the phone number of a WeChat log-in) a role
// in one network or in all ('*'): viewer (read), ranger (read, ignore, visits, acknowledge) or
// admin (everything: aliases, commands, exports of the audit log, bindings). While the table
// orvo_bindings is empty, and for every user without a binding, requests are served as they always
// were: every right everywhere; with `deny_unbound` set, a user without a binding gets nothing.
// Requests that pass on a trusted network without a token keep every right.
//
// The guard (users/guard.h) applies the route's rule (`RuleOf`) before any other action: a device
// or network the caller may not see answers 404 as an unknown one does, a write without the right
// 403. Endpoints that list several networks' devices filter them by `ScopeOf(args)`.
//
// Thread safety: everything here may be used from any thread.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/published.h"
#include "endpoint/api.h"
#include "storage/db.h"

namespace orvo::users {

// A role, and the right an action needs: a role holds every right up to its own level.
enum class Role { kViewer = 1, kRanger = 2, kAdmin = 3 };
using Right = Role;

// "viewer", "ranger", "admin"; nothing for anything else.
std::optional<Role> RoleNamed(std::string_view name);
std::string_view NameOf(Role role);

// The network of a binding that covers every network.
inline constexpr std::string_view kAllNetworks = "*";

// What one request may see and do.
class Scope {
 public:
  // Every right in every network: no binding applies.
  static Scope Everything() { return Scope(true); }
  // `networks`: the role per network; `all`: the role in every network, when there is one (an
  // administrator of every network is unrestricted).
  Scope(std::map<std::string, Role, std::less<>> networks, std::optional<Role> all);

  bool Unrestricted() const { return unrestricted_; }
  // The caller's role in `network` (the higher of its binding there and its binding for all).
  std::optional<Role> RoleIn(std::string_view network) const;
  bool May(Right right, std::string_view network) const;
  bool Sees(std::string_view network) const { return May(Right::kViewer, network); }
  // Whether the right holds in some network, and in every network.
  bool MayAnywhere(Right right) const;
  bool MayEverywhere(Right right) const;
  // The bindings it was made of.
  const std::map<std::string, Role, std::less<>>& Networks() const { return networks_; }
  std::optional<Role> All() const { return all_; }

 private:
  explicit Scope(bool unrestricted) : unrestricted_(unrestricted) {}
  bool unrestricted_ = false;
  std::map<std::string, Role, std::less<>> networks_;
  std::optional<Role> all_;
};

// Every bound user's scope, as the bindings in `db` give it.
using BoundScopes = std::map<std::string, Scope, std::less<>>;
BoundScopes ReadBindings(storage::Operator& db);
// The scope of `who` among `bound`: their own, else everything, or nothing with `deny_unbound`.
Scope ScopeAmong(const BoundScopes& bound, std::string_view who, bool deny_unbound);

// The scope the guard found for the request; everything when the guard put none there (an
// unguarded method, or a test's guard without bindings).
const Scope& ScopeOf(const endpoint::Args& args);

// One row of the audit log.
struct AuditEntry {
  std::string who;      // the login, the token's phone number, or "trusted <address>"
  std::string what;     // ignore, unignore, alias, visit, acknowledge, command, export, binding
  std::string network;  // the network concerned, "" when none
  std::string device;   // the device (SkavID, or row id where only that is known), "" when none
  std::string detail;   // what was asked: a command, an alias, a binding
  std::string outcome;  // "ok", "refused", "failed" or an answer code
};

// How the guard judges one method of one route against the caller's scope.
struct RouteRule {
  enum class Subject {
    kOpen,        // not guarded at all
    kCaller,      // any caller the guard lets in; the endpoint touches no network's data
    kList,        // the endpoint lists what the caller sees; the right must hold somewhere
    kNetwork,     // one network, named by the path wildcard or argument `param`
    kDevice,      // one device, by its row id in the path wildcard or argument `param`
    kSkavid,      // one device, by its SkavID in argument `param` (every network holding it)
    kEverywhere,  // the right must hold in every network
  };
  std::string method;   // "GET", "POST", ...
  std::string pattern;  // the route's pattern as registered
  Subject subject = Subject::kOpen;
  Right right = Right::kViewer;
  std::string param;  // where the subject comes from
  std::string audit;  // what the audit log calls a refused call; "" for none
};

// The rule of every route the service registers, in one table (users/rules.cc); the route test
// fails for a route that has none.
const std::vector<RouteRule>& RouteRules();
// The rule of `method` on `pattern` (HEAD as GET); null when there is none.
const RouteRule* RuleOf(std::string_view method, std::string_view pattern);
std::string_view NameOf(RouteRule::Subject subject);

struct AccessSettings {
  // A user without a binding gets nothing (instead of every right) once set.
  bool deny_unbound = false;
  // How old the kept bindings may grow before a request reads them again (changes made through
  // this instance apply at once; those of another instance on the same database after this).
  std::chrono::milliseconds refresh{std::chrono::seconds(10)};
};

// The bindings of the server database, kept in memory, and the audit log there.
class Access {
 public:
  Access(storage::DB db, AccessSettings settings);

  // The scope of `who` (a login or phone number; never empty).
  Scope ScopeFor(const std::string& who);
  // Whether any binding exists or `deny_unbound` is set: otherwise every scope is everything,
  // and the guard skips every lookup.
  bool Restricting();
  // Reads the bindings again now (after a change).
  void Refresh();

  // The network of the device with row id `id`; nothing when there is no such device.
  std::optional<std::string> NetworkOfDevice(int64_t id);
  // The networks that hold a device with SkavID `skavid`.
  std::vector<std::string> NetworksOfSkavid(const std::string& skavid);

  // Appends `entry` to the audit log, stamped now. A failed write is logged, never raised: the
  // action it records has happened.
  void Record(const AuditEntry& entry);

  const storage::DB& db() const { return db_; }
  const AccessSettings& settings() const { return settings_; }

 private:
  struct Snapshot {
    BoundScopes users;
    std::chrono::steady_clock::time_point read;
  };
  std::shared_ptr<const Snapshot> current();
  // Reads the table into a new snapshot; with reload_ held, so that a later read is stored later.
  void reload();

  const storage::DB db_;
  const AccessSettings settings_;
  std::mutex reload_;  // one reader of the table at a time
  Published<const Snapshot> snapshot_;
};

// Records an audit entry for the request that the guard let in: who is the caller the guard
// found; nothing happens when the guard keeps no audit log (tests without one).
void Audit(const endpoint::Args& args, std::string what, std::string network, std::string device,
           std::string detail, std::string outcome);

// The caller's name as the audit log writes it, as the guard found it; "" when none.
std::string AuditCaller(const endpoint::Args& args);

namespace detail {
// For the guard: leaves `scope`, the audit log and the caller's name in the request context.
void SetAccessContext(endpoint::Args& args, std::shared_ptr<Access> access, std::string who,
                      Scope scope);
}  // namespace detail

}  // namespace orvo::users
