#pragma once
// Opening the database: directory, file, schema and seed rows.
#include <memory>
#include <stdexcept>
#include <string>

#include "database/sqlite.hpp"

namespace database {

// A start-up failure with its wrapped message ("create data dir: ...").
class ConnectError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DB {
 public:
  // Creates the directory, opens the pool, pings it, applies the schema and
  // seeds. Throws ConnectError.
  static std::unique_ptr<DB> Connect(const std::string& dataDir);

  explicit DB(std::shared_ptr<Pool> pool) : SQL(std::move(pool)) {}
  void Migrate();
  void Seed();
  void Close();

  std::shared_ptr<Pool> SQL;
};

// The schema, applied as one batch at every start.
extern const char* const kSchema;

}  // namespace database
