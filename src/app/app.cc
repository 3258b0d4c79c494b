#include "app/app.h"

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <thread>

#include "access/access.h"
#include "alerts/alerts.h"
#include "app/flags.h"
#include "collection/a1_collector.h"
#include "collection/a2_collector.h"
#include "core/failure.h"
#include "core/paths.h"
#include "core/task.h"
#include "core/version.h"
#include "dashboard/dashboard.h"
#include "dashboard/frontend.h"
#include "deployments/deployments.h"
#include "endpoint/api.h"
#include "endpoint/router.h"
#include "endpoint/security.h"
#include "events/events.h"
#include "forecast/forecast.h"
#include "geo/map.h"
#include "logger/logger.h"
#include "metrics/metrics.h"
#include "replication/endpoints.h"
#include "replication/tasks.h"
#include "server/server.h"
#include "status/device_cache.h"
#include "status/file_sizes.h"
#include "status/ignore.h"
#include "storage/schema.h"
#include "telop/telop.h"
#include "users/access.h"
#include "users/guard.h"
#include "users/login.h"
#include "users/token.h"
#include "users/ums.h"
#include "users/version.h"
#include "visits/visits.h"
#include "wechat/wechat.h"

namespace orvo::app {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool knownRole(const std::string& type) {
  std::string t = lower(type);
  return t == "a1" || t == "a2" || t == "svr";
}

// The 16-byte token seed from its 32 hexadecimal digits; raises when it is anything else.
std::string decodeTokenSeed(const std::string& hex) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string seed;
  bool ok = hex.size() == 32;
  for (size_t i = 0; ok && i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    ok = hi >= 0 && lo >= 0;
    seed += static_cast<char>(hi * 16 + lo);
  }
  if (!ok) Raise("missing or invalid 'token_seed'");
  return seed;
}

}  // namespace

void CheckConfig(const Config& c) {
  for (const auto& h : c.handlers) {
    if (!knownRole(h.type)) Raisef("invalid handler type '%s'", h.type);
    if (!c.database.count(h.db))
      Raisef("handler '%s': database '%s' is not configured", h.type, h.db);
  }
  // The HTTP service runs only when the server database exists; then the seed must be valid.
  if (c.server.http && c.database.count(c.server.db)) decodeTokenSeed(c.token_seed);
}

namespace {

// How long a clean stop waits for the HTTP requests already read to be answered.
constexpr std::chrono::seconds kShutdownGrace{10};

// Waits for SIGINT and SIGTERM on a thread of its own and calls `on_signal` with the
// signal's name at the first one; a second one while the process stops is ignored.
class StopSignals {
 public:
  explicit StopSignals(std::function<void(const char*)> on_signal) {
    signals_.async_wait([on_signal = std::move(on_signal)](boost::system::error_code ec, int sig) {
      if (!ec) on_signal(sig == SIGINT ? "SIGINT" : "SIGTERM");
    });
    thread_ = std::thread([this] { Catch([this] { ioc_.run(); }); });
  }
  ~StopSignals() {
    ioc_.stop();
    thread_.join();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  boost::asio::io_context ioc_;
  boost::asio::signal_set signals_{ioc_, SIGINT, SIGTERM};
  std::thread thread_;
};

void waitForStop(const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

// Reads the configuration file, checks it and starts logging; touches no database.
Config readConfig(const std::string& path) {
  Config c = ReadConfigFile(path);
  CheckConfig(c);
  if (!c.logging.path.empty()) c.logging.path = absPath(path, c.logging.path);
  logger::InitLogging(&c.logging);
  // The API needs the server database.
  if (!c.database.count(c.server.db)) c.server.http = false;
  return c;
}

// The HTTP service over `router`, bound to its port but not yet serving; a listen failure
// (address in use) is raised at once.
std::unique_ptr<server::Server> listenHttp(const Config& c, const endpoint::Router& router) {
  server::ServerOptions options;
  options.route_of = [&router](const http::Request& head) { return router.Traits(head); };
  options.max_connections = static_cast<size_t>(c.server.max_connections);
  options.client_connections = static_cast<size_t>(c.server.client_connections);
  // Peers, a proxy on this machine and the metrics scraper come from the trusted networks.
  options.trusted_client = [&trusted = c.trusted](const std::string& address) {
    return trusted.Contains(std::string_view(address));
  };
  auto server = std::make_unique<server::Server>(router.AsHandler(), options);
  server->Listen(c.port);
  return server;
}

// The boards that the background tasks list their statistics on, for the metrics page.
struct Boards {
  collection::CollectorBoard collectors;
  replication::PeerBoard peers;
};

// Starts the background work of one role on its database, in `loops`.
void startRole(Background& loops, orvoHandler h, const Config& c, const storage::Pools& pools,
               Boards& boards) {
  std::string type = lower(h.type);
  storage::DB pool = pools.Of(h.db);
  for (auto& [name, addr] : h.remotes) addr = orvoUrl(addr, c.port);
  if (type == "a2") {
    collection::startA2Processor(loops, pool, boards.collectors, c.loops);
    replication::startReporter(loops, h.remotes, pool, boards.peers, c.loops, c.reply_limit);
  } else if (type == "a1") {
    collection::startA1Processor(loops, pool, boards.collectors, c.loops);
    replication::startReporter(loops, h.remotes, pool, boards.peers, c.loops, c.reply_limit);
  } else if (type == "svr") {
    replication::startFetcher(loops, h.remotes, pool, boards.peers, c.loops, c.reply_limit);
    dashboard::startNetworkHistory(loops, h.db, pool, pools.Server(), c.loops.history,
                                   c.loops.hourly);
  } else {
    Raisef("invalid handler type '%s'", h.type);
  }
}

// Opens every database with its schema and starts every configured role and pass in `loops`;
// returns the pools. The upload sizes of the server database are kept up in `sizes`.
storage::Pools startRoles(Background& loops, const Config& c, Boards& boards,
                          const std::shared_ptr<status::FileSizeTable>& sizes) {
  storage::Pools pools = storage::initDB(loops, c.database, c.server.db, c.loops.hourly);
  for (const auto& [name, db] : pools.All()) db->SetRetryPause(c.loops.dbwait);
  if (const storage::DB& server = pools.Server()) {
    status::startAverageFileSizeRefresh(loops, server, sizes, c.loops.sizes);
    events::startEventExpiry(loops, server, c.loops.hourly);
    status::startIgnoreExpiry(loops, server, c.loops.hourly);
    visits::startProposals(loops, server, c.forecast, c.loops.hourly);
  }
  for (const auto& h : c.handlers) startRole(loops, h, c, pools, boards);
  return pools;
}

// Every endpoint of the service on `router`, handed the services built from `c`: the server
// database with its device cache, the guard, the WeChat account, the hub.
void registerEndpoints(endpoint::Router& router, const Config& c, const storage::Pools& pools,
                       const Boards& boards, const users::Guard& guard,
                       std::shared_ptr<wechat::Account> wx,
                       std::shared_ptr<status::DeviceCache> devices) {
  const storage::DB& server = pools.Server();
  const endpoint::GuardAction guarded = guard.Action();
  // This build has no runtime-profiling pages; the front end must not answer for them.
  router.Handle(
      "/debug/pprof/",
      [](http::ResponseWriter& w, http::Request&) {
        http::PlainError(w, "404 page not found", 404);
      },
      endpoint::kBodyLimit, true);
  users::RegisterVersion(router);
  users::RegisterLogin(router, guard.Ums());
  replication::RegisterReplication(router, guarded, server);
  visits::RegisterVisits(router, guard, server, devices, c.forecast, c.visits);
  geo::RegisterMap(router, guarded, server, devices, c.map, c.forecast);
  dashboard::RegisterDashboard(router, guarded, server, std::move(devices), {}, {},
                               [exports = c.server.exports] { return exports; });
  if (c.alerts.enabled) alerts::RegisterAlerts(router, guard, server, c.alerts);
  events::RegisterEvents(router, guarded, server);
  forecast::RegisterForecast(router, guarded, server, c.forecast);
  deployments::RegisterDeployments(router, guarded, server, c.forecast);
  telop::RegisterTelop(router, guarded, server,
                       std::make_shared<telop::Hub>(c.zamp, c.reply_limit));
  wechat::RegisterWechat(router, std::move(wx), guard, server);
  access::RegisterAccess(router, guard);
  dashboard::RegisterFrontend(c.work_dir, router);
  metrics::Databases databases(pools.All().begin(), pools.All().end());
  metrics::RegisterMetrics(router, guarded, std::move(databases),
                           {boards.collectors, boards.peers});
}

// Connections, database sockets and log files all take descriptors: allow as many as the
// system lets this process have.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Runs until SIGINT or SIGTERM, then stops cleanly: the server stops accepting and answers
// the requests it has read (for at most kShutdownGrace), every background loop finishes its
// cycle, the pools close, and the process ends with status 0. A failure of the server
// stops the process the same way, then is raised.
void run(const Options& opts) {
  raiseDescriptorLimit();
  std::stop_source stop;
  StopSignals signals([&stop](const char* signal) {
    logger::Log("received {{signal}}, stopping", "signal", signal);
    stop.request_stop();
  });
  const Config c = readConfig(opts.conf);
  Boards boards;  // read by the metrics page until the router goes
  // Every background loop of the process. Every way out stops them before what they read goes,
  // a start-up that fails after they began included.
  Background loops;
  // Endpoints without a policy of their own admit these origins; proxies in the trusted networks
  // may name the address a browser used.
  endpoint::Router router(
      c.logging.debug ? endpoint::AllowAll() : endpoint::SameOrigin(c.cors_domains), {},
      std::make_shared<const NetRange>(c.trusted));
  // The port is taken before any database is opened or any role starts: a second instance on a
  // busy port stops without touching them.
  std::unique_ptr<server::Server> server;
  if (c.server.http && !opts.wxmenu) server = listenHttp(c, router);
  auto sizes = std::make_shared<status::FileSizeTable>();
  const storage::Pools pools = startRoles(loops, c, boards, sizes);
  users::UMS ums(c.ums.addr, c.reply_limit);
  auto wx = std::make_shared<wechat::Account>(c.wx, c.reply_limit);
  if (opts.wxmenu) {
    wx->CreateMenu();
    return;  // the configured roles end with the process
  }
  // The devices of the server database as the pages show them, which the alerts watch too.
  std::shared_ptr<status::DeviceCache> devices;
  if (const storage::DB& db = pools.Server()) {
    devices = std::make_shared<status::DeviceCache>(db, sizes);
    if (c.alerts.enabled)
      alerts::startAlerts(
          loops, db,
          alerts::Together({alerts::DeviceProblems(devices),
                            alerts::ForecastProblems(db, c.forecast, c.alerts.due_days)}),
          c.alerts, alerts::Channels(c.alerts, wx));
  }
  std::exception_ptr failure;
  std::jthread watch;
  if (server) {
    const users::Guard guard(c.trusted, endpoint::HostNames(c.server.hosts),
                             users::Token(decodeTokenSeed(c.token_seed)), std::move(ums),
                             std::make_shared<users::Access>(pools.Server(), c.access));
    registerEndpoints(router, c, pools, boards, guard, wx, devices);
    server->Start();
    watch = std::jthread([&] {
      failure = Catch([&] { server->Wait(); }, [](std::exception_ptr err) { return err; });
      stop.request_stop();
    });
  }
  waitForStop(stop.get_token());
  if (server && !server->Shutdown(kShutdownGrace))
    logger::Log("requests still running after {{grace}}, dropping their answers", "grace",
                Sprintf("%ds", kShutdownGrace.count()));
  loops.Stop();
  pools.Close();
  if (server) server->Stop();
  wx->StopReports();  // no request is left to start another run
  if (watch.joinable()) watch.join();
  if (failure) std::rethrow_exception(failure);
  logger::Log("stopped");
}

}  // namespace

int Main(const std::vector<std::string>& argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string program = argv.empty() ? "orvo" : argv[0];
  auto usage = [&] {
    std::string out, err;
    PrintUsage(program, out, err);
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(err.c_str(), stderr);
  };
  Options opts;
  ParseResult parsed =
      ParseFlags(std::vector<std::string>(argv.begin() + (argv.empty() ? 0 : 1), argv.end()), opts);
  if (parsed.outcome == ParseOutcome::kError) {
    std::fprintf(stderr, "%s\n", parsed.error.c_str());
    usage();
    return 2;
  }
  if (parsed.outcome == ParseOutcome::kHelp) {
    usage();
    return 0;
  }
  if (opts.version) {
    std::printf("%s\n", kVersion);
    return 0;
  }
  if (opts.conf.empty()) {
    std::fputs("[FATAL] missing configuration (-conf), try -h for help\n", stderr);
    return 1;
  }
  // A failed start-up is reported and ends the process with status 1, so that whoever
  // supervises the process sees the failure.
  std::exception_ptr failure = Catch([&] { run(opts); },
                                     [](std::exception_ptr err) {
                                       if (err) {
                                         std::printf("ERROR: %s\n", ErrorText(err).c_str());
                                         std::fflush(stdout);
                                       }
                                       return err;
                                     });
  return failure ? 1 : 0;
}

}  // namespace orvo::app
