#pragma once
// Whether the database already holds an account, asked from outside a
// running server (the start script uses it to decide whether a first
// password is needed).
#include <string>

namespace database {

// True when the users table of DataDir/torvane.db has at least one row.
// Opens the file read-only and changes nothing; a missing file or a missing
// users table count as no account. Throws std::runtime_error, naming the
// file, when the file exists but cannot be read.
bool HasAccounts(const std::string& dataDir);

}  // namespace database
