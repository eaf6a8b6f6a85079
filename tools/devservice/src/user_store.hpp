// Accounts and sign-in sessions of the development service, kept in one SQLite file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;

namespace orvane::devservice {

class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UserRecord {
    std::int64_t id = 0;
    std::string email;
    std::string passwordHash;
    std::string uuid;
    std::string
        subscribeToken;  // capability in the subscription URL; must be shown again, so kept as is
    std::int64_t upload = 0;
    std::int64_t download = 0;
    std::int64_t transferEnable = 0;
    std::int64_t expiredAt = 0;
    std::int64_t createdAt = 0;
};

class UserStore {
public:
    // Opens or creates the database file (mode 0600) and its tables.
    explicit UserStore(const std::filesystem::path& file);
    ~UserStore();
    UserStore(const UserStore&) = delete;
    UserStore& operator=(const UserStore&) = delete;

    // Adds a user; nullopt when the e-mail is already registered. `user.id` is ignored.
    std::optional<UserRecord> addUser(const UserRecord& user);
    std::optional<UserRecord> findByEmail(std::string_view email);
    std::optional<UserRecord> findBySubscribeToken(std::string_view token);

    // Sessions are stored by the SHA-256 of their credential only.
    void addSession(std::int64_t userId, std::string_view authData, std::string_view token,
                    std::string_view device, std::int64_t now, std::int64_t expiresAt);
    std::optional<UserRecord> findBySession(std::string_view authData, std::int64_t now);

    static constexpr int maxSessionsPerUser = 20;

private:
    void exec(const char* sql);
    std::optional<UserRecord> findOne(const char* sql, std::string_view key);

    sqlite3* db_ = nullptr;
    std::mutex mutex_;
};

}  // namespace orvane::devservice
