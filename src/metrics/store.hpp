#pragma once
// Stored samples: the metrics_snapshots table, its 22 columns and the
// mapping between a row and a MetricsSnapshot.
#include <cstdint>
#include <memory>
#include <vector>

#include "database/sqlite.hpp"
#include "models/metrics.hpp"
#include "util/deadline.hpp"
#include "util/time.hpp"

namespace metrics {

class Store {
 public:
  explicit Store(std::shared_ptr<database::Pool> pool) : pool_(std::move(pool)) {}

  // Stores one snapshot (recorded_at is its UTC timestamp, a missing
  // temperature is NULL). Throws database::Error.
  void Insert(const models::MetricsSnapshot& s);
  // Every row recorded at or after `from`, oldest first. Throws
  // database::Error.
  std::vector<models::MetricsSnapshot> Since(const util::Deadline& d, const util::Time& from);
  // Every readable row recorded from `from` to `to` (both included), oldest
  // first; a row that cannot be read is left out. Throws database::Error
  // when the query fails.
  std::vector<models::MetricsSnapshot> Between(const util::Deadline& d, const util::Time& from,
                                               const util::Time& to);
  // Deletes the rows recorded before t; returns how many.
  int64_t DeleteOlderThan(const util::Time& t);

 private:
  std::shared_ptr<database::Pool> pool_;
};

}  // namespace metrics
