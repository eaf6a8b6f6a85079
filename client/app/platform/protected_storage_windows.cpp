// On Windows the protected values are DPAPI blobs kept in a file of their own beside the
// preferences; the file holds nothing readable without the user's Windows key.
#ifdef _WIN32

#include "app/platform/protected_storage.h"
#include "app/platform/protected_storage_dpapi.h"

#include <QDir>
#include <QSettings>

namespace {

// Each value goes through UTF-8, DPAPI and Base64 on its way into the INI file, and back in
// reverse order. DPAPI errors leave as ProtectedStorageError, so callers handle one type.
class DpapiProtectedStorage final : public ProtectedStorage {
public:
    // The service name is the extra entropy for both sealing and unsealing; changing it makes
    // blobs already stored undecryptable.
    DpapiProtectedStorage(QString service, const QString& storeDir)
        : _entropy(service.toStdString()),
          _settings(QDir(storeDir).filePath(QStringLiteral("protected.ini")),
                    QSettings::IniFormat) {}

    QCoro::Task<std::optional<QString>> read(QString key) override {
        // Picks up changes another process made to the file since the last access.
        _settings.sync();
        const QVariant stored = _settings.value(key);
        // A missing key gives nullopt, while a value that is present but cannot be unsealed
        // throws.
        if (!stored.isValid())
            co_return std::nullopt;
        const QByteArray sealed = QByteArray::fromBase64(stored.toString().toLatin1());
        try {
            const std::string plain = dpapi::unprotect(sealed.toStdString(), _entropy);
            co_return QString::fromUtf8(plain.data(), static_cast<qsizetype>(plain.size()));
        } catch (const dpapi::Error& e) {
            throw ProtectedStorageError(e.what());
        }
    }

    QCoro::Task<void> write(QString key, QString value) override {
        // Sealing comes before setValue, so a DPAPI failure leaves the old value in place.
        std::string sealed;
        try {
            sealed = dpapi::protect(value.toUtf8().toStdString(), _entropy);
        } catch (const dpapi::Error& e) {
            throw ProtectedStorageError(e.what());
        }
        const QByteArray bytes(sealed.data(), static_cast<qsizetype>(sealed.size()));
        _settings.setValue(key, QString::fromLatin1(bytes.toBase64()));
        check();
        // Makes this function a coroutine; without it the body would return no task.
        co_return;
    }

    QCoro::Task<void> remove(QString key) override {
        _settings.remove(key);
        check();
        co_return;
    }

private:
    void check() {
        // QSettings delays its writes, so status() can report a failed write only after this sync.
        _settings.sync();
        if (_settings.status() != QSettings::NoError) {
            throw ProtectedStorageError("cannot write " + _settings.fileName().toStdString());
        }
    }

    std::string _entropy;
    QSettings _settings;
};

}  // namespace

std::shared_ptr<ProtectedStorage> ProtectedStorage::createDefault(const QString& service,
                                                                  const QString& storeDir) {
    return std::make_shared<DpapiProtectedStorage>(service, storeDir);
}

#endif
