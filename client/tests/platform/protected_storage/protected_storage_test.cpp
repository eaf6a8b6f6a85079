// The credential storage through QtKeychain: against gnome-keyring in a private session
// (WithKeyring.*), and with no session bus, where every keyring job fails (WithoutKeyring.*).
#include "app/platform/preferences.h"
#include "app/platform/protected_storage_keychain.h"
#include "run_task.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QTemporaryDir>

#include "app/utils/console.h"

using testsupport::runTask;

namespace {

const QString kService = QStringLiteral("OrvaneTest");
// The ASCII part "SECRET" can be searched for in a file however the other characters are escaped
// there; the Chinese characters test the encoding on the way through the keyring.
const QString kSecret = QStringLiteral("auth-SECRET-宁静-456");

// A file that cannot be opened reads as empty, so a check that something is absent also holds
// before the file exists.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Collects console lines for as long as it lives. The sink holds the object's address, so it must
// not be moved or copied.
struct Console {
    QStringList lines;
    Console() {
        setConsoleSink([this](const QString& line) { lines.append(line); });
    }
    ~Console() { setConsoleSink({}); }
};

}  // namespace

// Expects a keyring without this entry at the start, as the first read shows; a missing entry is
// an empty result, not an error.
TEST(WithKeyring, StoresReadsReplacesAndRemoves) {
    KeychainProtectedStorage storage(kService);
    const QString key = QStringLiteral("login_auth_data");
    EXPECT_EQ(runTask(storage.read(key)), std::nullopt);
    runTask(storage.write(key, kSecret));
    EXPECT_EQ(runTask(storage.read(key)), kSecret);

    // Another instance (as after a restart) sees the same entry; a long value survives whole.
    const QString longValue = QString(5000, QLatin1Char('x')) + QStringLiteral("末尾");
    // Writes over the existing key with 5002 characters, so replacing and length are tested
    // together.
    runTask(storage.write(key, longValue));
    KeychainProtectedStorage again(kService);
    EXPECT_EQ(runTask(again.read(key)), longValue);

    // Entries are filed per service.
    KeychainProtectedStorage other(QStringLiteral("SomeoneElse"));
    EXPECT_EQ(runTask(other.read(key)), std::nullopt);

    runTask(storage.remove(key));
    // Read through the other instance, which returned the value before: it must ask the keyring
    // again and not answer from memory.
    EXPECT_EQ(runTask(again.read(key)), std::nullopt);
    runTask(storage.remove(key));  // removing a missing entry is fine
}

TEST(WithKeyring, PreferencesKeepCredentialsOutOfTheSettingsFile) {
    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("preferences.ini"));
    auto storage = std::make_shared<KeychainProtectedStorage>(kService);
    Console console;
    {
        // The inner scope ends this instance before the file is examined, as leaving the program
        // would.
        Preferences preferences(settings, storage);
        EXPECT_TRUE(runTask(preferences.setProtected(QStringLiteral("login_token"), kSecret)));
        preferences.setBool(QStringLiteral("login_state"), true);
    }
    EXPECT_FALSE(fileBytes(settings).contains("SECRET"));
    // Shows that the settings file was really written, which gives the check above its meaning.
    EXPECT_TRUE(fileBytes(settings).contains("login_state"));

    Preferences restarted(settings, storage);
    EXPECT_EQ(runTask(restarted.getProtected(QStringLiteral("login_token"))), kSecret);

    // A plain value from an older installation is read once and moved into the keyring.
    restarted.setString(QStringLiteral("login_auth_data"), QStringLiteral("plain-SECRET"));
    EXPECT_EQ(runTask(restarted.getProtected(QStringLiteral("login_auth_data"))),
              QStringLiteral("plain-SECRET"));
    // The clear copy must be gone from the settings once the keyring holds the value; the next
    // check reads the keyring directly.
    EXPECT_FALSE(restarted.getString(QStringLiteral("login_auth_data")).has_value());
    EXPECT_EQ(runTask(storage->read(QStringLiteral("login_auth_data"))),
              QStringLiteral("plain-SECRET"));
    EXPECT_FALSE(fileBytes(settings).contains("SECRET"));

    // Removing clears both places.
    restarted.setString(QStringLiteral("login_token"), QStringLiteral("stale"));
    runTask(restarted.removeProtected(QStringLiteral("login_token")));
    runTask(restarted.removeProtected(QStringLiteral("login_auth_data")));
    EXPECT_EQ(runTask(restarted.getProtected(QStringLiteral("login_token"))), std::nullopt);
    EXPECT_EQ(runTask(restarted.getProtected(QStringLiteral("login_auth_data"))), std::nullopt);
    EXPECT_FALSE(restarted.getString(QStringLiteral("login_token")).has_value());
    // With a working keyring the notice about unavailable storage must not appear.
    EXPECT_TRUE(console.lines.isEmpty());
}

// Even remove throws here, although removing a missing entry succeeds with a keyring: an
// unreachable store is not mistaken for an empty one.
TEST(WithoutKeyring, EveryJobFails) {
    KeychainProtectedStorage storage(kService);
    EXPECT_THROW(runTask(storage.read(QStringLiteral("login_token"))), ProtectedStorageError);
    EXPECT_THROW(runTask(storage.write(QStringLiteral("login_token"), kSecret)),
                 ProtectedStorageError);
    EXPECT_THROW(runTask(storage.remove(QStringLiteral("login_token"))), ProtectedStorageError);
}

// When the keyring fails, Preferences keeps the value in memory and returns false to say that it
// will not outlast the session. No exception reaches the caller.
TEST(WithoutKeyring, CredentialsLastOneSessionAndAreNeverWrittenInClear) {
    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("preferences.ini"));
    auto storage = std::make_shared<KeychainProtectedStorage>(kService);
    Console console;
    Preferences preferences(settings, storage);
    preferences.setString(QStringLiteral("login_token"), QStringLiteral("older-plain"));

    // Also has to drop the older clear value under the same key, which the file check below
    // confirms.
    EXPECT_FALSE(runTask(preferences.setProtected(QStringLiteral("login_token"), kSecret)));
    EXPECT_FALSE(runTask(preferences.setProtected(QStringLiteral("login_auth_data"), kSecret)));
    EXPECT_EQ(runTask(preferences.getProtected(QStringLiteral("login_token"))), kSecret);
    EXPECT_EQ(runTask(preferences.getProtected(QStringLiteral("login_auth_data"))), kSecret);

    // Told once; nothing secret (nor the older clear copy) in the file.
    ASSERT_EQ(console.lines.size(), 1);
    EXPECT_TRUE(console.lines[0].startsWith(QStringLiteral("系统凭据存储不可用")));
    EXPECT_FALSE(fileBytes(settings).contains("SECRET"));
    EXPECT_FALSE(fileBytes(settings).contains("older-plain"));

    // A second instance on the same file finds nothing, since the values lived only in the first
    // one.
    Preferences restarted(settings, storage);
    EXPECT_EQ(runTask(restarted.getProtected(QStringLiteral("login_token"))), std::nullopt);

    // Removing must clear the copy in memory even though the keyring cannot be reached.
    runTask(preferences.removeProtected(QStringLiteral("login_token")));
    EXPECT_EQ(runTask(preferences.getProtected(QStringLiteral("login_token"))), std::nullopt);
}
