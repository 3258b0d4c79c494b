#include "testing/db/test_database.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "core/failure.h"
#include "storage/schema.h"

namespace orvo::testing {

namespace {

// True when the test process `pid` that made a database no longer runs.
bool gone(int64_t pid) {
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void dropLeftovers(storage::Pool& admin) {
  storage::FetchRow(storage::Query(admin,
                                   "SELECT SCHEMA_NAME AS name FROM information_schema.SCHEMATA "
                                   "WHERE SCHEMA_NAME LIKE 'orvo\\_t\\_%'"),
                    [&](storage::Record& r) {
                      const std::string name = r.Str("name");  // orvo_t_<pid>_<n>
                      const std::string rest = name.substr(7);
                      if (gone(std::atoll(rest.substr(0, rest.find('_')).c_str()))) {
                        storage::Exec(admin, Sprintf("DROP DATABASE IF EXISTS `%s`", name));
                      }
                      return true;
                    });
}

}  // namespace

std::string TestDatabase::Yaml() const {
  return Sprintf("{host: %s, port: %d, user: %s, name: %s}", dsn_.host, dsn_.port, dsn_.user,
                 dsn_.name);
}

storage::DSN TestDatabase::ServerDSN() {
  storage::DSN d;
  d.host = "127.0.0.1";
  const char* port = std::getenv("ORVO_DB_PORT");
  d.port = port && *port ? std::atoi(port) : 33306;
  d.user = "root";
  return d;
}

storage::DSN TestDatabase::Through(int port) const {
  storage::DSN d = dsn_;
  d.port = port;
  d.args = {{"timeout", "1s"}, {"readTimeout", "1s"}, {"writeTimeout", "1s"}};
  return d;
}

TestDatabase::TestDatabase(bool tables) {
  static std::atomic<int> counter{0};
  dsn_ = ServerDSN();
  dsn_.name = Sprintf("orvo_t_%d_%d", static_cast<int64_t>(::getpid()), counter++);
  try {
    admin_ = storage::MustConnect(ServerDSN());
    dropLeftovers(*admin_);
    storage::Exec(*admin_, Sprintf("CREATE DATABASE `%s` CHARACTER SET utf8mb4", dsn_.name));
  } catch (const std::exception& e) {
    Raisef(
        "test database: the private MariaDB at %s:%d cannot be used (%s); start it with "
        "scripts/mariadb start",
        dsn_.host, dsn_.port, e.what());
  }
  pool_ = storage::MustConnect(dsn_);
  if (tables) {
    for (const char* folder : {"schema", "added"}) {
      storage::proc(folder,
                    [&](std::string_view, std::string_view text) { storage::Exec(*pool_, text); });
    }
  }
}

TestDatabase::~TestDatabase() {
  pool_.reset();
  Catch([&] { storage::Exec(*admin_, Sprintf("DROP DATABASE IF EXISTS `%s`", dsn_.name)); });
}

std::vector<std::string> TablesWithoutPrimaryKey(storage::Pool& db) {
  std::vector<std::string> out;
  for (const storage::Record& r : storage::FetchRows(storage::Query(
           db,
           "SELECT t.TABLE_NAME AS name FROM information_schema.TABLES t WHERE "
           "t.TABLE_SCHEMA=DATABASE() AND t.TABLE_NAME LIKE 'orvo\\_%' AND NOT EXISTS (SELECT 1 "
           "FROM information_schema.TABLE_CONSTRAINTS c WHERE c.TABLE_SCHEMA=t.TABLE_SCHEMA AND "
           "c.TABLE_NAME=t.TABLE_NAME AND c.CONSTRAINT_TYPE='PRIMARY KEY') ORDER BY 1"))) {
    out.push_back(r.Str("name"));
  }
  return out;
}

}  // namespace orvo::testing
