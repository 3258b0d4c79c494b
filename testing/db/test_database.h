#pragma once
// A fresh database for one test suite on the private MariaDB server (127.0.0.1, port
// $ORVO_DB_PORT or 33306, root without password; scripts/mariadb starts it). A suite derives
// its fixture from `DatabaseTest`, which creates the database before the suite's first test
// and drops it after the last one:
//
//   class StoreTest : public orvo::testing::DatabaseTest {};
//   TEST_F(StoreTest, ...) { storage::Exec(pool(), "..."); }
//
// When the server cannot be reached the constructor raises, so the suite fails with the
// reason; it is never skipped.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/db.h"

namespace orvo::testing {

class TestDatabase {
 public:
  // Creates a database named "orvo_t_<pid>_<n>", with the system's eight tables unless
  // `tables` is false. Databases left behind by test processes that no longer run are
  // dropped first.
  explicit TestDatabase(bool tables = true);
  // Drops the database.
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return dsn_.name; }
  // Where the database is: root on the private server, `name` set.
  const storage::DSN& dsn() const { return dsn_; }
  // A pool on the database.
  const storage::DB& pool() const { return pool_; }
  // The database as an entry of a configuration file's `database` section (flow-style YAML).
  std::string Yaml() const;

  // The private server's address with no database chosen.
  static storage::DSN ServerDSN();
  // The database reached on loopback `port` instead (a fault proxy in front of the server),
  // with connect, read and write limits of one second, so that a hung proxy fails each use
  // quickly.
  storage::DSN Through(int port) const;

 private:
  storage::DSN dsn_;
  storage::DB admin_;  // the server without a database: creates and drops
  storage::DB pool_;
};

// A test fixture whose suite has a `TestDatabase` of its own. A suite that prepares more
// declares its own SetUpTestSuite and calls this one first.
class DatabaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { db_ = new TestDatabase(); }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  // A connection pool on the suite's database.
  static storage::Pool& pool() { return *db_->pool(); }

  static inline TestDatabase* db_ = nullptr;  // the running suite's database
};

// The orvo_ tables of the database `db` uses that have no primary key, by name, as the
// server's catalog (information_schema) shows them.
std::vector<std::string> TablesWithoutPrimaryKey(storage::Pool& db);

}  // namespace orvo::testing
