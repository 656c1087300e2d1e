/*
 * Gives each log test its own mkdtemp directory, a database connected at dir/data and a Store on
 * that database's SQL handle. TearDown undoes these in reverse: it resets the store, closes the
 * database and then removes the directory. The helpers write rows directly so that tests can set
 * up exact states.
 */
#pragma once
// A fresh database with the log tables, and helpers to seed sources and
// lines directly.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "database/db.hpp"
#include "logs/parser.hpp"
#include "logs/store.hpp"
#include "models/log.hpp"

namespace tvtest {

class LogsDB : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/torvane-logs-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("ADMIN_PASSWORD", "Admin123!", 1);
    db_ = database::DB::Connect(dir_ + "/data");
    store_ = std::make_unique<logs::Store>(db_->SQL);
  }
  void TearDown() override {
    store_.reset();
    db_->Close();
    std::filesystem::remove_all(dir_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // A source row with any type, enabled, position 0.
  int64_t AddSource(const std::string& name, const std::string& type, const std::string& path) {
    auto c = db_->SQL->Acquire();
    c->Exec("INSERT INTO log_sources (name, type, path, enabled, auto_discovered, file_position) "
            "VALUES (?, ?, ?, 1, 0, 0)",
            name, type, path);
    return c->LastInsertId();
  }

  static models::LogEntry Entry(const std::string& time, const std::string& severity,
                                const std::string& message, const std::string& raw = "") {
    models::LogEntry e;
    // "YYYY-MM-DD HH:MM:SS", UTC.
    e.Timestamp = logs::ReadISOTime(time, ' ', false).value();
    e.Severity = severity;
    e.Message = message;
    e.Raw = raw.empty() ? message : raw;
    return e;
  }

  int64_t Insert(int64_t source, const models::LogEntry& e) { return store_->InsertLog({}, source, e); }

  // Step's result is not checked, so sql is expected to return at least one row.
  int64_t Count(const std::string& sql) {
    auto c = db_->SQL->Acquire();
    auto st = c->Prepare(sql);
    st.Step();
    return st.Int64(0);
  }

  std::string dir_;
  std::unique_ptr<database::DB> db_;
  std::unique_ptr<logs::Store> store_;
};

inline void WriteFile(const std::string& path, const std::string& text, bool append = true) {
  // Binary mode keeps CR, NUL and invalid bytes unchanged. Appending is the default, and passing
  // false truncates the file first.
  std::ofstream f(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
  f << text;
}

}  // namespace tvtest
