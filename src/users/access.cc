#include "users/access.h"

#include "core/failure.h"
#include "core/localtime.h"
#include "logger/logger.h"

namespace orvo::users {

namespace {

// What the guard leaves in the request context for the endpoints.
struct AuditContext {
  std::shared_ptr<Access> access;
  std::string who;
};

}  // namespace

std::optional<Role> RoleNamed(std::string_view name) {
  if (name == "viewer") return Role::kViewer;
  if (name == "ranger") return Role::kRanger;
  if (name == "admin") return Role::kAdmin;
  return std::nullopt;
}

std::string_view NameOf(Role role) {
  switch (role) {
    case Role::kViewer:
      return "viewer";
    case Role::kRanger:
      return "ranger";
    case Role::kAdmin:
      return "admin";
  }
  return "";
}

// An administrator of every network holds every right there is: nothing restricts them.
Scope::Scope(std::map<std::string, Role, std::less<>> networks, std::optional<Role> all)
    : unrestricted_(all == Role::kAdmin), networks_(std::move(networks)), all_(all) {}

std::optional<Role> Scope::RoleIn(std::string_view network) const {
  if (unrestricted_) return Role::kAdmin;
  std::optional<Role> role = all_;
  if (auto it = networks_.find(network); it != networks_.end())
    if (!role || it->second > *role) role = it->second;
  return role;
}

bool Scope::May(Right right, std::string_view network) const {
  std::optional<Role> role = RoleIn(network);
  return role && *role >= right;
}

bool Scope::MayAnywhere(Right right) const {
  if (MayEverywhere(right)) return true;
  for (const auto& [network, role] : networks_)
    if (role >= right) return true;
  return false;
}

bool Scope::MayEverywhere(Right right) const { return unrestricted_ || (all_ && *all_ >= right); }

const Scope& ScopeOf(const endpoint::Args& args) {
  static const Scope* const kEverything = new Scope(Scope::Everything());
  const Scope* scope = args.GetContext<Scope>("_scope");
  return scope ? *scope : *kEverything;
}

Access::Access(storage::DB db, AccessSettings settings) : db_(std::move(db)), settings_(settings) {}

std::shared_ptr<const Access::Snapshot> Access::current() {
  std::shared_ptr<const Snapshot> snap = snapshot_.Load();
  if (snap && std::chrono::steady_clock::now() - snap->read < settings_.refresh) return snap;
  // One request reads the table; the others go on with the bindings they have, if any.
  std::unique_lock lock(reload_, std::try_to_lock);
  if (!lock.owns_lock() && snap) return snap;
  if (!lock.owns_lock()) lock.lock();
  if (std::shared_ptr<const Snapshot> fresh = snapshot_.Load(); fresh != snap) return fresh;
  reload();
  return snapshot_.Load();
}

BoundScopes ReadBindings(storage::Operator& db) {
  struct Held {
    std::map<std::string, Role, std::less<>> networks;
    std::optional<Role> all;
  };
  std::map<std::string, Held, std::less<>> held;
  for (const storage::Record& r : storage::FetchRows(
           storage::Query(db, "SELECT user,network,role FROM orvo_bindings ORDER BY id"))) {
    std::optional<Role> role = RoleNamed(r.Str("role"));
    if (!role) continue;  // written by a later version; grants nothing here
    Held& h = held[r.Str("user")];
    if (r.Str("network") == kAllNetworks) {
      h.all = role;
    } else {
      h.networks[r.Str("network")] = *role;
    }
  }
  BoundScopes out;
  for (auto& [user, h] : held) out.emplace(user, Scope(std::move(h.networks), h.all));
  return out;
}

Scope ScopeAmong(const BoundScopes& bound, std::string_view who, bool deny_unbound) {
  if (auto it = bound.find(who); it != bound.end()) return it->second;
  return deny_unbound ? Scope({}, std::nullopt) : Scope::Everything();
}

void Access::Refresh() {
  std::lock_guard lock(reload_);
  reload();
}

void Access::reload() {
  auto next = std::make_shared<Snapshot>();
  next->users = ReadBindings(*db_);
  next->read = std::chrono::steady_clock::now();
  snapshot_.Store(std::move(next));
}

bool Access::Restricting() { return settings_.deny_unbound || !current()->users.empty(); }

Scope Access::ScopeFor(const std::string& who) {
  return ScopeAmong(current()->users, who, settings_.deny_unbound);
}

std::optional<std::string> Access::NetworkOfDevice(int64_t id) {
  std::string network;
  if (!storage::Scan(storage::Query(*db_, "SELECT network FROM orvo_devices WHERE id=?", id),
                     network))
    return std::nullopt;
  return network;
}

std::vector<std::string> Access::NetworksOfSkavid(const std::string& skavid) {
  std::vector<std::string> networks;
  for (const storage::Record& r : storage::FetchRows(storage::Query(
           *db_, "SELECT DISTINCT network FROM orvo_devices WHERE skavid=?", skavid)))
    networks.push_back(r.Str("network"));
  return networks;
}

void Access::Record(const AuditEntry& e) {
  Catch([&] {
    storage::Exec(*db_,
                  "INSERT INTO orvo_audit (at,who,what,network,device,detail,outcome) "
                  "VALUES (?,?,?,?,?,?,?)",
                  NowMs(), e.who, e.what, e.network, e.device, e.detail.substr(0, 1024), e.outcome);
  });
}

void Audit(const endpoint::Args& args, std::string what, std::string network, std::string device,
           std::string detail, std::string outcome) {
  const AuditContext* context = args.GetContext<AuditContext>("_audit");
  if (!context || !context->access) return;
  context->access->Record({context->who, std::move(what), std::move(network), std::move(device),
                           std::move(detail), std::move(outcome)});
}

std::string AuditCaller(const endpoint::Args& args) {
  const AuditContext* context = args.GetContext<AuditContext>("_audit");
  return context ? context->who : "";
}

namespace detail {

void SetAccessContext(endpoint::Args& args, std::shared_ptr<Access> access, std::string who,
                      Scope scope) {
  args.SetContext("_audit", AuditContext{std::move(access), std::move(who)});
  args.SetContext("_scope", std::move(scope));
}

}  // namespace detail

}  // namespace orvo::users
