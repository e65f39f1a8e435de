/*
 * Keeps users, sessions, refresh tokens and projects in one SQLite file. The file is made
 * owner-only, opened in WAL mode with foreign keys on, and given its schema if the tables are
 * missing. Each public method takes the store's mutex, prepares a Statement, binds parameters in
 * placeholder order and steps it. commit runs a caller's body inside BEGIN IMMEDIATE and tracks
 * faults in thread-local state. Any storage failure inside the body, even one the body ignored,
 * turns the transaction into a rollback reported as disk_full or failed. Statement::step reads
 * that state, so the statements of a transaction that follow a fault are skipped.
 */
#include "store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "util.hpp"

namespace localcloud {

namespace {

// The worst storage failure of the transaction this thread runs (the
// store's lock keeps a transaction on one thread): a statement inside it
// may fail while the body carries on, and the commit must not then succeed.
thread_local int t_fault = SQLITE_OK;
// True only while commit runs a body; outside a transaction, step never short-circuits.
thread_local bool t_in_transaction = false;

void note_fault(int rc) {
  // Extended result codes carry the primary code in the low byte, so SQLITE_IOERR_WRITE is
  // recorded as SQLITE_IOERR.
  const int primary = rc & 0xff;
  // A full disk outranks every other fault and is never overwritten; the other listed faults
  // replace one another, so the last one is kept. Codes not listed, such as SQLITE_CONSTRAINT or
  // SQLITE_ERROR, are not recorded and do not fail a commit by themselves.
  if (primary == SQLITE_FULL) t_fault = SQLITE_FULL;
  else if ((primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY ||
            primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_BUSY ||
            primary == SQLITE_LOCKED || primary == SQLITE_NOMEM) &&
           t_fault != SQLITE_FULL)
    t_fault = primary;
}

struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

class Statement {
 public:
  // A failed prepare leaves stmt_ null. ok() reports that, and step then answers SQLITE_ERROR
  // without calling SQLite.
  Statement(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    stmt_.reset(raw);
  }
  bool ok() const { return stmt_ != nullptr; }
  Statement& bind(const std::string& text) {
    // Parameters are numbered from 1 in the order bind is called, so binds must follow the
    // placeholders left to right. SQLITE_TRANSIENT makes SQLite copy the text, so the argument may
    // go away before step.
    sqlite3_bind_text(stmt_.get(), ++index_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(std::int64_t number) {
    sqlite3_bind_int64(stmt_.get(), ++index_, number);
    return *this;
  }
  int step() {
    // Once a statement of a transaction failed, nothing more of it runs.
    if (t_in_transaction && t_fault != SQLITE_OK) return t_fault;
    const int rc = stmt_ ? sqlite3_step(stmt_.get()) : SQLITE_ERROR;
    note_fault(rc);
    return rc;
  }
  std::string text(int column) const {
    const auto* p = sqlite3_column_text(stmt_.get(), column);
    // A NULL column reads as an empty string, so a last_sign_in_at that was never set comes back
    // as "".
    return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
  }
  bool is_null(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL; }
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

 private:
  std::unique_ptr<sqlite3_stmt, StatementFinalizer> stmt_;
  int index_ = 0;
};

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  user_metadata TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  last_sign_in_at TEXT
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  created_at TEXT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id),
  created_at INTEGER NOT NULL,
  revoked_at INTEGER
);
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL REFERENCES users(id),
  name TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'draft',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS projects_owner ON projects(owner_id, created_at);
)sql";

UserRow read_user(const Statement& s) {
  // The column indexes follow the order of kUserColumns.
  return UserRow{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6)};
}

// The trailing space lets a WHERE clause be appended directly.
constexpr const char* kUserColumns =
    "SELECT id, email, password_hash, user_metadata, created_at, updated_at, last_sign_in_at FROM users ";

}  // namespace

std::optional<std::string> project_column_sql(const std::string& column) {
  // Column names reach SQL text only through this list. owner_id is not in it, so a request can
  // neither filter nor sort on it.
  static constexpr std::array<const char*, 5> kColumns = {"id", "name", "status", "created_at", "updated_at"};
  for (const char* c : kColumns)
    if (column == c) return std::string(c);
  return std::nullopt;
}

namespace {
// SQLite gives its journal files the database file's mode, so the database
// is made owner-only before SQLite first opens it; files left wider by an
// older version are narrowed.
Result<Done> make_owner_only(const std::string& path) {
  // O_NOFOLLOW refuses a symlink at the path. An existing file is opened without truncation and
  // narrowed with fchmod.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot open database " + path + ": " + std::strerror(errno));
  const int rc = ::fchmod(fd, 0600);
  ::close(fd);
  if (rc != 0) return fail("cannot restrict database " + path + ": " + std::strerror(errno));
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string companion = path + suffix;
    struct stat st {};
    // lstat together with S_ISREG leaves symlinks and other non-regular companions alone; missing
    // companions are skipped.
    if (::lstat(companion.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
      ::chmod(companion.c_str(), 0600);
  }
  return Done{};
}
}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  if (auto owner_only = make_owner_only(path); !owner_only) return fail(owner_only.error());
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  if (rc != SQLITE_OK) return fail("cannot open database: " + std::string(raw ? sqlite3_errmsg(raw) : "out of memory"));
  // Waits up to 5000 ms on a locked database before a statement gives up with SQLITE_BUSY.
  sqlite3_busy_timeout(db.get(), 5000);
  char* err = nullptr;
  const std::string setup = std::string("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;") + kSchema;
  if (sqlite3_exec(db.get(), setup.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : "unknown error";
    sqlite3_free(err);
    return fail("cannot prepare database: " + message);
  }
  // The Store takes ownership of the connection handle.
  return std::unique_ptr<Store>(new Store(db.release()));
}

Result<UserRow> Store::create_user(const std::string& email, const std::string& password_hash,
                                   const std::string& user_metadata) {
  std::lock_guard lock(mutex_);
  // created_at and updated_at share one timestamp; last_sign_in_at stays empty until touch_sign_in
  // sets it.
  UserRow user{new_uuid(), email, password_hash, user_metadata, now_iso8601(), "", ""};
  user.updated_at = user.created_at;
  Statement s(db_.get(),
              "INSERT INTO users (id, email, password_hash, user_metadata, created_at, updated_at) "
              "VALUES (?, ?, ?, ?, ?, ?)");
  s.bind(user.id).bind(email).bind(password_hash).bind(user_metadata).bind(user.created_at).bind(user.updated_at);
  const int rc = s.step();
  // A constraint failure, from the unique email or the id, is reported as "exists" so the caller
  // can tell it apart from other failures.
  if (rc == SQLITE_CONSTRAINT) return fail("exists");
  if (rc != SQLITE_DONE) return fail("cannot store the user");
  return user;
}

std::optional<UserRow> Store::user_by_email(const std::string& email) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), std::string(kUserColumns) + "WHERE email = ?");
  s.bind(email);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return read_user(s);
}

std::optional<UserRow> Store::user_by_id(const std::string& id) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), std::string(kUserColumns) + "WHERE id = ?");
  s.bind(id);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return read_user(s);
}

bool Store::touch_sign_in(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "UPDATE users SET last_sign_in_at = ? WHERE id = ?");
  s.bind(now_iso8601()).bind(user_id);
  return s.step() == SQLITE_DONE;
}

Store::Commit Store::commit(const std::function<bool()>& body) {
  std::lock_guard lock(mutex_);
  // Clears any fault left on this thread by a statement that ran outside a transaction.
  t_fault = SQLITE_OK;
  // outcome reads and resets the thread's fault. A full disk wins, any other fault gives failed,
  // and only a clean run keeps the result passed in.
  auto outcome = [](Commit otherwise) {
    const int fault = t_fault;
    t_fault = SQLITE_OK;
    if (fault == SQLITE_FULL) return Commit::disk_full;
    return fault != SQLITE_OK ? Commit::failed : otherwise;
  };
  auto exec = [this](const char* sql) {
    const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
    note_fault(rc);
    return rc == SQLITE_OK;
  };
  // IMMEDIATE takes the write lock at the start, so the body cannot later fail while upgrading a
  // read lock.
  if (!exec("BEGIN IMMEDIATE")) return outcome(Commit::failed);
  bool ok = false;
  t_in_transaction = true;
  try {
    ok = body();
  } catch (...) {
    t_in_transaction = false;
    sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    t_fault = SQLITE_OK;
    throw;
  }
  t_in_transaction = false;
  // A failed statement may have ended the transaction already (SQLite rolls
  // back on a full disk); what ran after it would have been written alone.
  const bool still_open = sqlite3_get_autocommit(db_.get()) == 0;
  // All four must hold: the body returned true, the transaction is still open, no fault was
  // recorded, and COMMIT succeeded.
  if (ok && still_open && t_fault == SQLITE_OK && exec("COMMIT")) return Commit::done;
  // Rolls back only when a transaction is still open, for example after the body declined or
  // COMMIT failed.
  if (sqlite3_get_autocommit(db_.get()) == 0) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  // Examples: the body returns false with no fault, giving declined. The body returns true but a
  // statement hit SQLITE_FULL, giving disk_full. The body returns true, no fault was recorded and
  // the transaction closed anyway, giving failed.
  return outcome(ok ? Commit::failed : Commit::declined);
}

std::optional<std::string> Store::create_session(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  const std::string id = new_uuid();
  Statement s(db_.get(), "INSERT INTO sessions (id, user_id, created_at) VALUES (?, ?, ?)");
  s.bind(id).bind(user_id).bind(now_iso8601());
  if (s.step() != SQLITE_DONE) return std::nullopt;
  return id;
}

// Marks the session revoked and stamps every still-live refresh token of that session with now;
// tokens already revoked keep their earlier time.
void Store::revoke_session(const std::string& session_id, std::int64_t now) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "UPDATE sessions SET revoked = 1 WHERE id = ?");
  s.bind(session_id);
  s.step();
  Statement t(db_.get(), "UPDATE refresh_tokens SET revoked_at = ? WHERE session_id = ? AND revoked_at IS NULL");
  t.bind(now).bind(session_id);
  t.step();
}

bool Store::session_active(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "SELECT 1 FROM sessions WHERE id = ? AND revoked = 0");
  s.bind(session_id);
  return s.step() == SQLITE_ROW;
}

std::optional<std::string> Store::session_user(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  // A revoked session reads as absent, which caller_of reports as session_gone.
  Statement s(db_.get(), "SELECT user_id FROM sessions WHERE id = ? AND revoked = 0");
  s.bind(session_id);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return s.text(0);
}

void Store::revoke_sessions(const std::string& user_id, const std::string& current_session, SessionScope scope) {
  std::lock_guard lock(mutex_);
  // local revokes the current session, and only if it belongs to the user. others revokes all but
  // the current one. Any other scope revokes all of the user's sessions.
  if (scope == SessionScope::local) {
    Statement s(db_.get(), "UPDATE sessions SET revoked = 1 WHERE id = ? AND user_id = ?");
    s.bind(current_session).bind(user_id);
    s.step();
  } else if (scope == SessionScope::others) {
    Statement s(db_.get(), "UPDATE sessions SET revoked = 1 WHERE user_id = ? AND id <> ?");
    s.bind(user_id).bind(current_session);
    s.step();
  } else {
    Statement s(db_.get(), "UPDATE sessions SET revoked = 1 WHERE user_id = ?");
    s.bind(user_id);
    s.step();
  }
}

bool Store::add_refresh_token(const std::string& token_hash, const std::string& session_id, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // OR IGNORE makes storing the same hash twice succeed while keeping the first row.
  Statement s(db_.get(), "INSERT OR IGNORE INTO refresh_tokens (token_hash, session_id, created_at) VALUES (?, ?, ?)");
  s.bind(token_hash).bind(session_id).bind(now);
  return s.step() == SQLITE_DONE;
}

std::optional<RefreshTokenRow> Store::refresh_token(const std::string& token_hash) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "SELECT session_id, revoked_at FROM refresh_tokens WHERE token_hash = ?");
  s.bind(token_hash);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  RefreshTokenRow row{s.text(0), std::nullopt};
  // revoked_at stays nullopt for a token that has not been revoked.
  if (!s.is_null(1)) row.revoked_at = s.integer(1);
  return row;
}

bool Store::revoke_refresh_token(const std::string& token_hash, std::int64_t now) {
  std::lock_guard lock(mutex_);
  Statement s(db_.get(), "UPDATE refresh_tokens SET revoked_at = ? WHERE token_hash = ? AND revoked_at IS NULL");
  s.bind(now).bind(token_hash);
  s.step();
  // True only when this call revoked the token. Of two calls for the same hash only the first
  // returns true, and an unknown hash returns false.
  return sqlite3_changes(db_.get()) > 0;
}

Result<ProjectRow> Store::insert_project(const std::string& owner_id, const std::string& name,
                                         const std::string& status) {
  std::lock_guard lock(mutex_);
  ProjectRow row{new_uuid(), owner_id, name, status, now_iso8601(), ""};
  row.updated_at = row.created_at;
  Statement s(db_.get(),
              "INSERT INTO projects (id, owner_id, name, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)");
  s.bind(row.id).bind(owner_id).bind(name).bind(status).bind(row.created_at).bind(row.updated_at);
  if (s.step() != SQLITE_DONE) return fail("cannot store the project");
  return row;
}

Result<std::vector<ProjectRow>> Store::list_projects(const std::string& owner_id,
                                                     const std::vector<ProjectFilter>& filters,
                                                     const std::vector<ProjectOrder>& order, std::optional<long> limit,
                                                     std::optional<long> offset) {
  // The SQL text depends only on the arguments, so it is built before the lock is taken.
  std::string sql = "SELECT id, owner_id, name, status, created_at, updated_at FROM projects WHERE owner_id = ?";
  for (const auto& f : filters) {
    const auto column = project_column_sql(f.column);
    if (!column) return fail("unknown column " + f.column);
    // Names come from the allow-list; values are bound later as parameters, in the same order as
    // the filters.
    sql += " AND " + *column + " = ?";
  }
  sql += " ORDER BY ";
  for (const auto& o : order) {
    const auto column = project_column_sql(o.column);
    if (!column) return fail("unknown column " + o.column);
    // For example, order [name descending, nulls last] gives "ORDER BY name DESC NULLS LAST, rowid
    // DESC".
    sql += *column + (o.descending ? " DESC" : " ASC") + (o.nulls_first ? " NULLS FIRST, " : " NULLS LAST, ");
  }
  // Rows made in the same microsecond still come back in a stable order.
  const bool newest_first = !order.empty() && order.front().descending;
  // The rowid tiebreak follows the direction of the first order term. With no order at all, rows
  // come back in insertion order.
  sql += newest_first ? "rowid DESC" : "rowid ASC";
  sql += " LIMIT ? OFFSET ?";

  std::lock_guard lock(mutex_);
  Statement s(db_.get(), sql);
  if (!s.ok()) return fail("cannot read projects");
  s.bind(owner_id);
  for (const auto& f : filters) s.bind(f.value);
  // A limit of -1 means no limit in SQLite, and the offset defaults to 0. So limit=10 with
  // offset=20 returns rows 21 to 30 of the ordered set.
  s.bind(static_cast<std::int64_t>(limit.value_or(-1))).bind(static_cast<std::int64_t>(offset.value_or(0)));
  std::vector<ProjectRow> rows;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW)
    rows.push_back(ProjectRow{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5)});
  // Anything but SQLITE_DONE after the last row, including a recorded fault, fails the whole read.
  if (rc != SQLITE_DONE) return fail("cannot read projects");
  return rows;
}

}  // namespace localcloud
