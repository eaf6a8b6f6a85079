/*
 * Stores users and their sign-in sessions in an SQLite database over one shared connection. The
 * constructor opens the file and creates missing tables; after that each public operation takes
 * the mutex, prepares a Statement, binds its values and reads the result. User lookups select
 * userColumns and turn the row into a record with readUser. Session credentials are hashed before
 * they are stored or searched for, so the plain values never reach the sessions table. Database
 * errors surface as StoreError, while a missing row or a taken unique value gives an empty result,
 * except in addSession, which throws on a conflict.
 */
#include "user_store.hpp"

#include "password_hash.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

namespace orvane::devservice {
namespace {

// One prepared statement; finalised on every path out.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        // If this throws, the destructor does not run. Nothing leaks, because SQLite leaves the
        // statement null when preparing fails.
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            throw StoreError(std::string("database: ") + sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    // A copy would finalise the same statement twice.
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::string_view text) {
        // SQLITE_TRANSIENT makes SQLite copy the text during the call, so temporaries such as the
        // result of sha256Hex may be bound.
        check(sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(stmt_, index, value));
        return *this;
    }
    // True while a row is available.
    bool step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
    }
    // SQLITE_DONE, or SQLITE_CONSTRAINT when a unique key is taken; anything else throws.
    int run() {
        // The low byte is the primary result code. An extended code such as 2067, a violated
        // unique constraint, reduces to 19, which is SQLITE_CONSTRAINT.
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_DONE || (rc & 0xff) == SQLITE_CONSTRAINT)
            return rc & 0xff;
        throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
    }
    std::string text(int column) const {
        // The text is fetched before its length, because the fetch may convert the value and
        // change the byte count. A NULL column becomes an empty string.
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                 : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }

private:
    void check(int rc) {
        if (rc != SQLITE_OK)
            throw StoreError(std::string("database: ") + sqlite3_errmsg(db_));
    }
    // Borrowed from the store, which must outlive the statement.
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The order must match the column numbers in readUser. The table prefix is needed in the join with
// sessions, which also has columns named id and created_at.
constexpr const char* userColumns =
    "users.id, users.email, users.password_hash, users.uuid, users.subscribe_token, users.upload, "
    "users.download, "
    "users.transfer_enable, users.expired_at, users.created_at";

UserRecord readUser(const Statement& s) {
    UserRecord u;
    u.id = s.integer(0);
    u.email = s.text(1);
    u.passwordHash = s.text(2);
    u.uuid = s.text(3);
    u.subscribeToken = s.text(4);
    u.upload = s.integer(5);
    u.download = s.integer(6);
    u.transferEnable = s.integer(7);
    u.expiredAt = s.integer(8);
    u.createdAt = s.integer(9);
    return u;
}

}  // namespace

UserStore::UserStore(const std::filesystem::path& file) {
    // Credentials live here: the file is readable by its owner only.
    const mode_t old = ::umask(0077);
    const int rc = sqlite3_open_v2(
        file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    ::umask(old);
    // SQLite usually hands back a connection even when opening fails. It holds the error text, so
    // the message is copied before the connection is closed.
    if (rc != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw StoreError("database " + file.string() + ": " + message);
    }
    try {
        // Waits up to two seconds for a lock held by another connection before reporting the
        // database as busy.
        sqlite3_busy_timeout(db_, 2000);
        // SQLite applies this setting per connection and usually leaves it off. Without it, ON
        // DELETE CASCADE below would have no effect.
        exec("PRAGMA foreign_keys = ON");
        exec("PRAGMA journal_mode = WAL");
        // IF NOT EXISTS leaves an existing table as it is, so a column added here does not appear
        // in database files made earlier.
        exec(
            "CREATE TABLE IF NOT EXISTS users ("
            " id INTEGER PRIMARY KEY,"
            " email TEXT NOT NULL UNIQUE,"
            " password_hash TEXT NOT NULL,"
            " uuid TEXT NOT NULL UNIQUE,"
            " subscribe_token TEXT NOT NULL UNIQUE,"
            " upload INTEGER NOT NULL,"
            " download INTEGER NOT NULL,"
            " transfer_enable INTEGER NOT NULL,"
            " expired_at INTEGER NOT NULL,"
            " created_at INTEGER NOT NULL)");
        exec(
            "CREATE TABLE IF NOT EXISTS sessions ("
            " id INTEGER PRIMARY KEY,"
            " user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,"
            " auth_hash TEXT NOT NULL UNIQUE,"
            " token_hash TEXT NOT NULL,"
            " device TEXT NOT NULL,"
            " created_at INTEGER NOT NULL,"
            " expires_at INTEGER NOT NULL)");
        // Serves the per-user trimming in addSession and the cascade from users.
        exec("CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id)");
    } catch (...) {
        // The destructor does not run when a constructor throws, so the connection is closed by
        // hand.
        sqlite3_close(db_);
        throw;
    }
}

UserStore::~UserStore() {
    sqlite3_close(db_);
}

void UserStore::exec(const char* sql) {
    char* error = nullptr;
    // The error text is allocated by SQLite, so it is copied and then released before throwing.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw StoreError("database: " + message);
    }
}

// The id in `user` is ignored; the returned copy carries the one SQLite assigned. An empty result
// means that the email, uuid or subscribe token is already taken, without telling which.
std::optional<UserRecord> UserStore::addUser(const UserRecord& user) {
    std::lock_guard lock(mutex_);
    Statement insert(
        db_,
        "INSERT INTO users (email, password_hash, uuid, subscribe_token, upload, download, "
        "transfer_enable, expired_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    insert.bind(1, user.email)
        .bind(2, user.passwordHash)
        .bind(3, user.uuid)
        .bind(4, user.subscribeToken)
        .bind(5, user.upload)
        .bind(6, user.download)
        .bind(7, user.transferEnable)
        .bind(8, user.expiredAt)
        .bind(9, user.createdAt);
    if (insert.run() != SQLITE_DONE)
        return std::nullopt;
    UserRecord added = user;
    // This value belongs to the connection, so the lock must be held from the insert to here, or
    // another thread's insert could replace it.
    added.id = sqlite3_last_insert_rowid(db_);
    return added;
}

// `sql` must select userColumns first and take the key as ?1. The statement is declared after the
// lock and is therefore finalised before the mutex is released.
std::optional<UserRecord> UserStore::findOne(const char* sql, std::string_view key) {
    std::lock_guard lock(mutex_);
    Statement query(db_, sql);
    query.bind(1, key);
    if (!query.step())
        return std::nullopt;
    return readUser(query);
}

std::optional<UserRecord> UserStore::findByEmail(std::string_view email) {
    static const std::string sql =
        std::string("SELECT ") + userColumns + " FROM users WHERE email = ?1";
    return findOne(sql.c_str(), email);
}

std::optional<UserRecord> UserStore::findBySubscribeToken(std::string_view token) {
    static const std::string sql =
        std::string("SELECT ") + userColumns + " FROM users WHERE subscribe_token = ?1";
    return findOne(sql.c_str(), token);
}

void UserStore::addSession(std::int64_t userId, std::string_view authData, std::string_view token,
                           std::string_view device, std::int64_t now, std::int64_t expiresAt) {
    std::lock_guard lock(mutex_);
    {
        // Removes expired sessions of all users, so the table is cleaned whenever someone signs
        // in. The test complements the one in findBySession: a session expiring at 1000 works at
        // 999, and at 1000 it is refused and may be deleted.
        Statement prune(db_, "DELETE FROM sessions WHERE expires_at <= ?1");
        prune.bind(1, now).run();
    }
    {
        Statement insert(
            db_,
            "INSERT INTO sessions (user_id, auth_hash, token_hash, device, created_at, expires_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        insert.bind(1, userId)
            .bind(2, sha256Hex(authData))
            .bind(3, sha256Hex(token))
            .bind(4, device)
            .bind(5, now)
            .bind(6, expiresAt);
        if (insert.run() != SQLITE_DONE)
            throw StoreError("database: session credential collision");
    }
    // Each sign-in makes a session; only the newest ones of a user stay valid.
    Statement trim(db_,
                   "DELETE FROM sessions WHERE user_id = ?1 AND id NOT IN "
                   "(SELECT id FROM sessions WHERE user_id = ?1 ORDER BY id DESC LIMIT ?2)");
    // Runs after the insert so that the new session counts and, having the highest id, is kept. If
    // the limit were 3, a user with sessions 4, 7 and 9 who gets 12 would lose 4.
    trim.bind(1, userId).bind(2, std::int64_t{maxSessionsPerUser}).run();
}

// Looks the session up by the hash of `authData`, the form in which addSession stored it. Expiry
// is tested in the query, so an outdated row that has not been deleted yet is not accepted.
std::optional<UserRecord> UserStore::findBySession(std::string_view authData, std::int64_t now) {
    static const std::string sql = std::string("SELECT ") + userColumns +
                                   " FROM sessions JOIN users ON users.id = sessions.user_id"
                                   " WHERE sessions.auth_hash = ?1 AND sessions.expires_at > ?2";
    std::lock_guard lock(mutex_);
    Statement query(db_, sql.c_str());
    query.bind(1, sha256Hex(authData)).bind(2, now);
    if (!query.step())
        return std::nullopt;
    return readUser(query);
}

}  // namespace orvane::devservice
