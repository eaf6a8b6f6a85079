// The cloud configuration store: fetches the cloud configuration document from four addresses in
// turn, keeps the last accepted copy in cloud_config_cache.json in the home directory, refreshes it
// every 1800 seconds, and answers where the account API lives.
#pragma once

#include "app/bean/cloud_config_bean.h"
#include "app/source/request_client.h"

#include <qcoro/qcorotask.h>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <optional>

class GlobalConfigManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    // Empty (null) while no fetch has failed since the last one started.
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    Q_PROPERTY(QString baseApiUrl READ baseApiUrl NOTIFY cloudConfigChanged)
    Q_PROPERTY(QString websiteUrl READ websiteUrl NOTIFY cloudConfigChanged)

public:
    struct Address {
        QString label;  // "主地址", "备用地址1", ...
        QUrl url;
    };

    struct Options {
        QList<Address> addresses = defaultAddresses();
        // Empty: cloud_config_cache.json in Constants::homeDir().
        QString cacheFile;
        std::chrono::milliseconds initWait = std::chrono::seconds(8);
        std::chrono::milliseconds refreshInterval = std::chrono::seconds(1800);
    };

    // The four addresses of the build settings with their labels, in the order they are tried.
    static QList<Address> defaultAddresses();

    // Fetches through `http`, the process's one HTTP client, which must outlive it.
    explicit GlobalConfigManager(HttpClient& http, QObject* parent = nullptr);
    GlobalConfigManager(HttpClient& http, Options options, QObject* parent = nullptr);
    ~GlobalConfigManager() override;

    // Loads the cache, fetches once waiting at most `initWait` (the fetch itself goes on), and
    // starts the periodic refresh. Never fails.
    QCoro::Task<void> init();
    // Tries the addresses in order; true when a document was accepted. Never fails.
    QCoro::Task<bool> fetchConfig();

    // The accepted document, else the built-in default.
    CloudConfig cloudConfig() const;
    QString baseApiUrl() const;
    QString websiteUrl() const;
    // baseApiUrl with exactly one "/" before `path`.
    QString getApiUrl(const QString& path) const;

    bool isLoading() const { return _isLoading; }
    // Whether init() has returned: only then does start-up's account API come from this store.
    bool initialized() const { return _initialized; }
    const std::optional<QString>& errorMessage() const { return _errorMessage; }
    QString errorMessageText() const { return _errorMessage.value_or(QString()); }
    QString cacheFilePath() const;

    // "isLoading: false,\nerrorMessage: null\n    "
    QString toString() const;

signals:
    void cloudConfigChanged();
    void isLoadingChanged();
    void errorMessageChanged();

private:
    QCoro::Task<void> _loadCachedConfig();
    QCoro::Task<void> _saveCachedConfig(CloudConfig record);
    void _startPeriodicUpdate();
    QCoro::Task<void> _backgroundUpdate();

    void _setCloudConfig(CloudConfig record);
    void _setLoading(bool value);
    void _setErrorMessage(std::optional<QString> value);

    Options _options;
    QPointer<HttpClient> _http;
    HttpSettings _httpSettings;
    std::optional<CloudConfig> _cloudConfig;
    bool _isLoading = false;
    bool _initialized = false;
    std::optional<QString> _errorMessage;
    QTimer _refreshTimer;
};
