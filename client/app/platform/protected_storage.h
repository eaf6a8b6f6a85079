// Per-user protected storage for credentials: the desktop keyring through QtKeychain, or on
// Windows the user's data protection key (DPAPI). Values are text, filed under the preference
// keys they belong to; nothing here ever writes a value in the clear.
#pragma once

#include <qcoro/qcorotask.h>
#include <QString>

#include <memory>
#include <optional>
#include <stdexcept>

// The storage cannot be used (no keyring, locked, access refused) or the operation failed.
class ProtectedStorageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ProtectedStorage {
public:
    virtual ~ProtectedStorage() = default;

    // The value under `key`, or nothing when the key has no entry. Throws ProtectedStorageError.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Stores `value` under `key`, replacing any older value. Throws ProtectedStorageError.
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    // Removes `key`; a key without an entry is not an error. Throws ProtectedStorageError.
    virtual QCoro::Task<void> remove(QString key) = 0;

    // The platform's storage. Entries are filed under `service`; `storeDir` is where a storage
    // that keeps encrypted blobs in a file of its own puts that file (Windows).
    static std::shared_ptr<ProtectedStorage> createDefault(const QString& service,
                                                           const QString& storeDir);
};
