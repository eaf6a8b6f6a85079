// The desktop keyring (Secret Service through libsecret, KWallet, macOS Keychain) via QtKeychain.
#pragma once

#include "app/platform/protected_storage.h"

#include <chrono>

class KeychainProtectedStorage final : public ProtectedStorage {
public:
    // A job that has not finished after `limit` counts as a failure (a keyring waiting forever
    // for an unlock must not hang a sign-in).
    explicit KeychainProtectedStorage(QString service,
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QString _service;
    std::chrono::milliseconds _limit;
};
