#pragma once
// The service's SQLite database (WAL): users, sessions, refresh tokens and
// projects. One connection shared by the server's threads behind a mutex;
// every statement is prepared with bound parameters. The database and its
// journal files are readable by their owner only.
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace localcloud {

struct UserRow {
  std::string id;
  std::string email;
  std::string password_hash;
  std::string user_metadata;  // JSON text
  std::string created_at;
  std::string updated_at;
  std::string last_sign_in_at;
};

struct RefreshTokenRow {
  std::string session_id;
  std::optional<std::int64_t> revoked_at;  // seconds
};

struct ProjectRow {
  std::string id;
  std::string owner_id;
  std::string name;
  std::string status;
  std::string created_at;
  std::string updated_at;
};

enum class SessionScope { global, local, others };

// One filter `column = value` on a whitelisted project column.
struct ProjectFilter {
  std::string column;
  std::string value;
};

// One ordering term on a whitelisted project column.
struct ProjectOrder {
  std::string column;
  bool descending = false;
  bool nulls_first = false;
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> open(const std::string& path);

  // Fails with "exists" when the e-mail is taken.
  Result<UserRow> create_user(const std::string& email, const std::string& password_hash,
                              const std::string& user_metadata);
  std::optional<UserRow> user_by_email(const std::string& email);
  std::optional<UserRow> user_by_id(const std::string& id);
  bool touch_sign_in(const std::string& user_id);

  // Runs `body` as one transaction: committed when it answers true, rolled
  // back otherwise. The other methods may be called inside it. A write the
  // disk refused (inside the body or at the commit) rolls everything back
  // and says so, whatever the body answered.
  enum class Commit { done, declined, disk_full, failed };
  Commit commit(const std::function<bool()>& body);
  bool transaction(const std::function<bool()>& body) { return commit(body) == Commit::done; }

  std::optional<std::string> create_session(const std::string& user_id);
  bool session_active(const std::string& session_id);
  std::optional<std::string> session_user(const std::string& session_id);
  void revoke_sessions(const std::string& user_id, const std::string& current_session, SessionScope scope);

  // Ends one session and every refresh token of it.
  void revoke_session(const std::string& session_id, std::int64_t now);

  // Adding a token that exists already is not an error.
  bool add_refresh_token(const std::string& token_hash, const std::string& session_id, std::int64_t now);
  std::optional<RefreshTokenRow> refresh_token(const std::string& token_hash);
  // True when this call revoked it (false when it was already revoked).
  bool revoke_refresh_token(const std::string& token_hash, std::int64_t now);

  Result<ProjectRow> insert_project(const std::string& owner_id, const std::string& name, const std::string& status);
  // Columns in filters and orders must be whitelisted by the caller; they are
  // mapped to fixed SQL names here again, never pasted from the request.
  Result<std::vector<ProjectRow>> list_projects(const std::string& owner_id, const std::vector<ProjectFilter>& filters,
                                                const std::vector<ProjectOrder>& order, std::optional<long> limit,
                                                std::optional<long> offset);

  struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, DbCloser> db_;
  std::recursive_mutex mutex_;
};

// The fixed SQL name of a project column, or nothing when it is not one.
std::optional<std::string> project_column_sql(const std::string& column);

}  // namespace localcloud
