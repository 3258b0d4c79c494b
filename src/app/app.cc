#include "app/app.h"

#include <sys/resource.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/flags.h"
#include "collection/a1_collector.h"
#include "collection/a2_collector.h"
#include "core/failure.h"
#include "core/paths.h"
#include "core/task.h"
#include "core/version.h"
#include "dashboard/dashboard.h"
#include "dashboard/frontend.h"
#include "endpoint/api.h"
#include "endpoint/router.h"
#include "endpoint/security.h"
#include "events/events.h"
#include "httpc/http_do.h"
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
#include "users/guard.h"
#include "users/login.h"
#include "users/token.h"
#include "users/ums.h"
#include "users/version.h"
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

// CSV exports that may run at once (`server.exports`), asked by the dashboard as each export
// begins: its endpoints are bound before the configuration is read.
std::atomic<int> exportsAtOnce{dashboard::kExports};

// Every endpoint of the API, bound to the process-wide router before anything is served;
// requests find the server database that start-up opened.
void registerEndpoints() {
  endpoint::Router& router = endpoint::DefaultRouter();
  const storage::DBSource server = storage::ServerDB;
  users::RegisterVersion(router);
  users::RegisterLogin(router);
  replication::RegisterReplication(router, server);
  events::RegisterEvents(router, server);
  telop::RegisterTelop(router, server);
  wechat::RegisterWechat(router, server);
}

// The HTTP service, bound to its port but not yet serving; a listen failure (address in use) is
// raised at once.
std::unique_ptr<server::Server> listenHttp(const Config& c) {
  endpoint::Router& router = endpoint::DefaultRouter();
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

// Completes the routes that need the opened databases and starts serving on the bound port.
void serveHttp(const Config& c, server::Server& server,
               std::shared_ptr<const status::FileSizeTable> sizes) {
  users::InstallTokenService(users::Token(decodeTokenSeed(c.token_seed)));
  endpoint::SetDefaultCors(c.logging.debug ? endpoint::AllowAll()
                                           : endpoint::SameOrigin(c.cors_domains));
  endpoint::Router& router = endpoint::DefaultRouter();
  // The dashboard reads devices through the server database's device cache, built on the pool
  // opened by now.
  dashboard::RegisterDashboard(
      router, storage::ServerDB,
      std::make_shared<status::DeviceCache>(storage::ServerDB(), std::move(sizes)), {}, {},
      [] { return exportsAtOnce.load(); });
  dashboard::RegisterFrontend(c.work_dir, router);
  metrics::Databases databases;
  for (const auto& [name, dsn] : c.database) databases.emplace_back(name, storage::PoolOf(name));
  metrics::RegisterMetrics(router, std::move(databases));
  endpoint::SetServiceHosts(c.server.hosts);
  endpoint::SetTrustedProxies(c.trusted);
  server.Start();
}

// Reads the configuration file, checks it, starts logging and hands every module its
// settings; touches no database. The record is kept for the rest of the process.
Config& readConfig(const std::string& path) {
  static Config config;  // the logger keeps a pointer to its section
  Config c = ReadConfigFile(path);
  CheckConfig(c);
  if (!c.logging.path.empty()) c.logging.path = absPath(path, c.logging.path);
  config = std::move(c);
  logger::InitLogging(&config.logging);
  httpc::SetReplyLimit(config.reply_limit);
  users::SetTrustedNetworks(config.trusted);
  exportsAtOnce = config.server.exports;
  telop::SetZamp(config.zamp);
  wechat::Configure(config.wx);
  // The API needs the server database.
  if (!config.database.count(config.server.db)) config.server.http = false;
  return config;
}

// Opens every database with its schema and starts every configured role; the upload sizes of
// the server database are kept up in `sizes`.
void startRoles(const Config& config, const std::shared_ptr<status::FileSizeTable>& sizes) {
  storage::initDB(config.database, config.server.db, config.loops.hourly);
  for (const auto& [name, dsn] : config.database)
    storage::PoolOf(name)->SetRetryPause(config.loops.dbwait);
  if (storage::DB server = storage::ServerDB()) {
    status::startAverageFileSizeRefresh(server, sizes, config.loops.sizes);
    events::startEventExpiry(server, config.loops.hourly);
    status::startIgnoreExpiry(server, config.loops.hourly);
  }
  for (const auto& h : config.handlers) Start(h, config);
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
  // Every way out stops the background loops first, a start-up that fails after they began
  // included: none may outlive the state it reads.
  struct StopLoops {
    ~StopLoops() { StopBackground(); }
  } stop_loops;
  const Config& c = readConfig(opts.conf);
  // The port is taken before any database is opened or any role starts: a second instance on a
  // busy port stops without touching them.
  std::unique_ptr<server::Server> server;
  if (c.server.http && !opts.wxmenu) server = listenHttp(c);
  auto sizes = std::make_shared<status::FileSizeTable>();
  startRoles(c, sizes);
  users::InstallUms(users::UMS(c.ums.addr));
  if (opts.wxmenu) {
    wechat::CreateMenu();
    return;  // the configured roles end with the process
  }
  std::exception_ptr failure;
  std::jthread watch;
  if (server) {
    serveHttp(c, *server, sizes);
    watch = std::jthread([&] {
      failure = Catch([&] { server->Wait(); }, [](std::exception_ptr err) { return err; });
      stop.request_stop();
    });
  }
  waitForStop(stop.get_token());
  if (server && !server->Shutdown(kShutdownGrace))
    logger::Log("requests still running after {{grace}}, dropping their answers", "grace",
                Sprintf("%ds", kShutdownGrace.count()));
  StopBackground();
  storage::ClosePools();
  if (server) server->Stop();
  wechat::StopReports();  // no request is left to start another run
  if (watch.joinable()) watch.join();
  if (failure) std::rethrow_exception(failure);
  logger::Log("stopped");
}

}  // namespace

const Config& loadConfig(const std::string& path) {
  Config& c = readConfig(path);
  startRoles(c, std::make_shared<status::FileSizeTable>());
  return c;
}

void Start(orvoHandler h, const Config& c) {
  std::string type = lower(h.type);
  storage::DB pool = storage::PoolOf(h.db);
  for (auto& [name, addr] : h.remotes) addr = orvoUrl(addr, c.port);
  if (type == "a2") {
    collection::startA2Processor(pool, c.loops);
    replication::startReporter(h.remotes, pool, c.loops);
  } else if (type == "a1") {
    collection::startA1Processor(pool, c.loops);
    replication::startReporter(h.remotes, pool, c.loops);
  } else if (type == "svr") {
    replication::startFetcher(h.remotes, pool, c.loops);
    dashboard::startNetworkHistory(h.db, pool, storage::ServerDB(), c.loops.history,
                                   c.loops.hourly);
  } else {
    Raisef("invalid handler type '%s'", h.type);
  }
}

int Main(const std::vector<std::string>& argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  registerEndpoints();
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
