/*
 * Turns the first acceptable answer from a list of addresses into the configuration the rest of
 * the program reads. Network and disk documents both end in _setCloudConfig, whose signal tells
 * listeners to read the addresses again; before that, the built-in default answers. init()
 * publishes the cache first, then starts a fetch and waits a limited time for it through a
 * FetchWaiter, and finally starts the timer that repeats the fetch. A failed fetch sets only the
 * error text, so the last accepted document stays in use. The coroutines can outlive the manager,
 * so fetchConfig checks a QPointer after its awaits.
 */
#include "app/source/global_config_manager.h"

#include "app/exceptions/message_exception.h"
#include "app/source/request_account.h"
#include "app/source/request_client.h"
#include "app/utils/build_settings.h"
#include "app/utils/console.h"
#include "app/utils/constants.h"

#include <qcoro/qcorosignal.h>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTimer>

#include <memory>

namespace {

const QString kBlockEnd = QStringLiteral("=====================================");

QString errorText(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

// The body of a cloud configuration answer as the log shows it.
QString responseDataText(const HttpResponse& response) {
    // Lower-cased so that "Application/JSON" also matches the test below; a missing header becomes
    // an empty type and the body is shown as plain text.
    const QByteArray type = response.header("content-type").value_or(QByteArray()).toLower();
    // Tested before the parse, so a body over the console limit is never parsed merely to be
    // logged.
    if (response.body.size() > AccountText::kConsoleBodyBytes) {
        return AccountText::bodyText(response.body);
    }
    if (type.contains("json")) {
        try {
            return AccountText::textForm(JsonMapping::parse(std::string_view(
                response.body.constData(), static_cast<size_t>(response.body.size()))));
        } catch (const std::exception&) {
            // Declared JSON but is not: show it as text.
        }
    }
    return QString::fromUtf8(response.body);
}

// Refuses a document whose addresses the client must not use.
void requireWebAddresses(const CloudConfig& record) {
    if (const auto problem = record.addressProblem()) {
        throw MessageException(
            QCoreApplication::translate("GlobalConfigManager", "云端配置包含无效地址（%1）")
                .arg(*problem));
    }
}

// A fetched document: a JSON object that maps onto CloudConfig, carries code 1 and names only web
// addresses.
CloudConfig acceptDocument(const QByteArray& body) {
    // Shared by both refusals: a decoding error adds its reason in brackets, while a missing
    // record or a code other than 1 gives this text alone.
    const QString formatError = QStringLiteral("云端配置响应格式错误或状态码不正确");
    std::optional<CloudConfig> record;
    try {
        record = JsonMapping::decode<CloudConfig>(body);
    } catch (const std::exception& e) {
        throw MessageException(formatError +
                               QStringLiteral("（%1）").arg(QString::fromUtf8(e.what())));
    }
    if (!record || record->code != 1) {
        throw MessageException(formatError);
    }
    requireWebAddresses(*record);
    return *record;
}

// Tells the waiting init() how the first fetch ended, however long that takes.
class FetchWaiter : public QObject {
    Q_OBJECT
public:
    // Three states: unset while the fetch still runs, then true or false. expire() leaves it
    // unset, which is how init() tells a timeout from a failed fetch.
    std::optional<bool> result;
    // Stores the result before emitting, because the resumed init() reads it straight away.
    void finish(bool accepted) {
        result = accepted;
        emit settled();
    }
    void expire() { emit settled(); }
signals:
    // The fetch finished, or the wait for it ran out.
    void settled();
};

// A free coroutine with its parameters by value: its frame shares ownership of the waiter, so a
// fetch that ends after init() has returned still has a live object to report to. After the await
// it touches only the waiter, never the manager.
QCoro::Task<void> fetchAndTell(QPointer<GlobalConfigManager> manager,
                               std::shared_ptr<FetchWaiter> waiter) {
    if (!manager)
        co_return;
    const bool accepted = co_await manager->fetchConfig();
    waiter->finish(accepted);
}

}  // namespace

QList<GlobalConfigManager::Address> GlobalConfigManager::defaultAddresses() {
    const auto url = [](const char* text) { return QUrl(QString::fromUtf8(text)); };
    return {
        {QStringLiteral("主地址"), url(BuildSettings::cloudConfigPrimaryUrl)},
        {QStringLiteral("备用地址1"), url(BuildSettings::cloudConfigBackupUrl1)},
        {QStringLiteral("备用地址2"), url(BuildSettings::cloudConfigBackupUrl2)},
        {QStringLiteral("备用地址3"), url(BuildSettings::cloudConfigBackupUrl3)},
    };
}

GlobalConfigManager::GlobalConfigManager(HttpClient& http, QObject* parent)
    : GlobalConfigManager(http, Options{}, parent) {}

GlobalConfigManager::GlobalConfigManager(HttpClient& http, Options options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _http(&http) {
    _httpSettings = HttpSettings::api(std::chrono::seconds(5), std::chrono::seconds(5));
    _httpSettings.headers = {{"User-Agent", "Tidewire"}};
    _refreshTimer.setSingleShot(false);
    connect(&_refreshTimer, &QTimer::timeout, this, [this] { _backgroundUpdate(); });
}

GlobalConfigManager::~GlobalConfigManager() = default;

QString GlobalConfigManager::cacheFilePath() const {
    if (!_options.cacheFile.isEmpty())
        return _options.cacheFile;
    return Constants::homeDir() + QStringLiteral("/cloud_config_cache.json");
}

// Returns the default until a cached or fetched document has been accepted; callers get their own
// copy, which later updates do not change.
CloudConfig GlobalConfigManager::cloudConfig() const {
    return _cloudConfig ? *_cloudConfig : CloudConfig::defaultConfig();
}

QString GlobalConfigManager::baseApiUrl() const {
    return cloudConfig().baseURL;
}

QString GlobalConfigManager::websiteUrl() const {
    return cloudConfig().websiteURL;
}

// Adds a slash to the base if it lacks one and drops one leading slash from the path: base
// "host/api" with "/user" or "user" gives "host/api/user". Only one is dropped, so "//user" keeps
// its second slash.
QString GlobalConfigManager::getApiUrl(const QString& path) const {
    QString base = baseApiUrl();
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return base + (path.startsWith(QLatin1Char('/')) ? path.mid(1) : path);
}

QString GlobalConfigManager::toString() const {
    // Both values go into one arg() call, which substitutes them in a single pass; a "%1" inside
    // the error text is therefore left as it is.
    return QStringLiteral("isLoading: %1,\nerrorMessage: %2\n    ")
        .arg(_isLoading ? QStringLiteral("true") : QStringLiteral("false"),
             _errorMessage.value_or(QStringLiteral("null")));
}

// A refresh that brings an identical document emits nothing. The first accepted document always
// emits, even if it equals the default, because nothing was stored before.
void GlobalConfigManager::_setCloudConfig(CloudConfig record) {
    if (_cloudConfig && *_cloudConfig == record)
        return;
    _cloudConfig = std::move(record);
    emit cloudConfigChanged();
}

void GlobalConfigManager::_setLoading(bool value) {
    if (_isLoading == value)
        return;
    _isLoading = value;
    emit isLoadingChanged();
}

// Null and an empty text count as different values here, although errorMessageText() returns an
// empty string for both.
void GlobalConfigManager::_setErrorMessage(std::optional<QString> value) {
    if (_errorMessage == value)
        return;
    _errorMessage = std::move(value);
    emit errorMessageChanged();
}

QCoro::Task<bool> GlobalConfigManager::fetchConfig() {
    QPointer<GlobalConfigManager> self(this);
    _setLoading(true);
    _setErrorMessage(std::nullopt);
    consoleLine(QStringLiteral("========== 获取云端配置开始 =========="));
    consoleLine(QStringLiteral("请求时间: ") + AccountText::now());

    // A local copy, held in the coroutine frame, so the label references taken from it stay valid
    // across the awaits.
    const QList<Address> addresses = _options.addresses;
    QString lastError;
    for (qsizetype i = 0; i < addresses.size(); ++i) {
        const QString& label = addresses[i].label;
        consoleLine(QStringLiteral("正在尝试") + label + QStringLiteral(": ") +
                    redactedUrl(addresses[i].url));
        // These two carry the outcome out of the try block, so publishing and saving happen
        // outside it and are not handled as a failure of the address.
        std::optional<CloudConfig> accepted;
        QString failure;
        try {
            // The pointer turns null when the client is destroyed; each remaining address then
            // fails here and the loop ends in the normal failure path.
            if (!_http)
                throw MessageException(QStringLiteral("HTTP 客户端已关闭"));
            const HttpResponse response =
                co_await _http->send(_httpSettings, "GET", addresses[i].url);
            if (!self)
                co_return false;
            consoleLine(label + QStringLiteral(" 响应状态码: ") +
                        QString::number(response.statusCode));
            consoleLine(label + QStringLiteral(" 响应数据: ") + responseDataText(response));
            // Only status 200 with a body passes: a 204 is refused, and so is an empty 200, which
            // is then reported as "HTTP 200".
            if (response.statusCode != 200 || response.body.isEmpty()) {
                throw MessageException(QStringLiteral("获取云端配置失败: HTTP ") +
                                       QString::number(response.statusCode));
            }
            accepted = acceptDocument(response.body);
        } catch (const std::exception& e) {
            failure = errorText(e);
        } catch (...) {
            failure = QStringLiteral("Exception: unknown error");
        }
        // Needed besides the check after send(): when send() throws, that one is skipped, and the
        // manager may have gone during the wait.
        if (!self)
            co_return false;

        if (accepted) {
            // Published before it is saved, so a cache that cannot be written does not keep the
            // new document from taking effect.
            _setCloudConfig(*accepted);
            co_await _saveCachedConfig(*accepted);
            if (!self)
                co_return true;
            consoleLine(QStringLiteral("云端配置获取成功！使用") + label +
                        QStringLiteral("，baseURL: ") + redactedUrl(accepted->baseURL));
            consoleLine(kBlockEnd);
            _setLoading(false);
            co_return true;
        }

        // Each failure overwrites the one before, so the error property ends up with that of the
        // last address; the earlier ones appear only in the log.
        lastError = failure;
        consoleLine(label + QStringLiteral(" 请求失败: ") + failure);
        if (i + 1 < addresses.size())
            consoleLine(QStringLiteral("正在切换到下一个地址..."));
    }

    _setErrorMessage(lastError);
    consoleLine(QStringLiteral("========== 获取云端配置失败 =========="));
    consoleLine(QStringLiteral("错误信息: ") + lastError);
    consoleLine(QStringLiteral("发生时间: ") + AccountText::now());
    consoleLine(QStringLiteral("所有地址都尝试完毕，将使用缓存配置或默认配置"));
    consoleLine(kBlockEnd);
    // Cleared last, so a listener to isLoadingChanged already finds the new error text, or on
    // success the new document, in place.
    _setLoading(false);
    co_return false;
}

// A missing file is normal and passes silently. Any other problem is logged and leaves the current
// document untouched, so init() goes on without a cache.
QCoro::Task<void> GlobalConfigManager::_loadCachedConfig() {
    try {
        const QString path = cacheFilePath();
        if (!QFileInfo::exists(path))
            co_return;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            throw std::runtime_error(file.errorString().toStdString());
        }
        // Checked before readAll(), so an oversized file is not pulled into memory.
        if (file.size() > HttpLimits::apiReply) {
            throw std::runtime_error("缓存文件过大");
        }
        if (auto record = JsonMapping::decode<CloudConfig>(file.readAll())) {
            // A cache written by an earlier version may hold what is refused today.
            requireWebAddresses(*record);
            _setCloudConfig(*record);
            consoleLine(QStringLiteral("成功加载缓存配置，baseURL: ") +
                        redactedUrl(record->baseURL));
        }
    } catch (const std::exception& e) {
        consoleLine(QStringLiteral("加载缓存配置失败: ") + errorText(e));
    }
}

QCoro::Task<void> GlobalConfigManager::_saveCachedConfig(CloudConfig record) {
    try {
        const QString path = cacheFilePath();
        // QSaveFile creates its temporary file in the target's directory, which must therefore
        // exist. The result of mkpath is not tested: if it failed, open() below fails and reports
        // it.
        QDir().mkpath(QFileInfo(path).absolutePath());
        // Written beside the cache and renamed over it: a crash leaves the old file or the new one.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            throw std::runtime_error(file.errorString().toStdString());
        }
        const QByteArray text = record.toCacheText();
        // A short write skips commit(), and the destructor of QSaveFile then discards the
        // temporary file, leaving the old cache as it was.
        if (file.write(text) != text.size() || !file.commit()) {
            throw std::runtime_error(file.errorString().toStdString());
        }
        consoleLine(QStringLiteral("配置已缓存到本地"));
    } catch (const std::exception& e) {
        consoleLine(QStringLiteral("保存配置缓存失败: ") + errorText(e));
    }
    // Nothing is awaited in this method; this statement is what makes it a coroutine that yields a
    // Task.
    co_return;
}

QCoro::Task<void> GlobalConfigManager::init() {
    consoleLine(QStringLiteral("========== 全局配置管理器初始化开始 =========="));
    co_await _loadCachedConfig();

    consoleLine(QStringLiteral("正在同步获取云端配置..."));
    auto waiter = std::make_shared<FetchWaiter>();
    fetchAndTell(this, waiter);  // runs on after the wait ends
    // The fetch starts running at the call and can finish without suspending, for instance with an
    // empty address list. Its signal has then already been emitted, and waiting would last the
    // full initWait.
    if (!waiter->result) {
        // A precise timer: a coarse one may end the wait up to 5 % early.
        QTimer limit;
        limit.setTimerType(Qt::PreciseTimer);
        limit.setSingleShot(true);
        connect(&limit, &QTimer::timeout, waiter.get(), &FetchWaiter::expire);
        limit.start(_options.initWait);
        co_await qCoro(waiter.get(), &FetchWaiter::settled);
    }
    // Unset means that the wait ran out. With the default 8 seconds, a fetch that succeeds after 9
    // is logged here as a timeout, and its document still replaces the cached one a second later.
    const std::optional<bool> result = waiter->result;
    if (!result) {
        consoleLine(QStringLiteral("云端配置获取超时或出错: ") +
                    QStringLiteral("等待超过%1毫秒").arg(_options.initWait.count()) +
                    QStringLiteral("，将使用缓存或默认配置"));
    } else if (*result) {
        consoleLine(QStringLiteral("云端配置获取成功"));
    } else {
        consoleLine(QStringLiteral("云端配置获取失败，将使用缓存或默认配置"));
    }

    // Started whatever the first fetch gave, so a start without a network recovers at a later
    // refresh.
    _startPeriodicUpdate();
    _initialized = true;
    consoleLine(QStringLiteral("全局配置管理器初始化完成，当前baseURL: ") +
                redactedUrl(baseApiUrl()));
    consoleLine(kBlockEnd);
}

void GlobalConfigManager::_startPeriodicUpdate() {
    _refreshTimer.start(_options.refreshInterval);
}

// Uses no member after the await, so it needs no check that the manager still exists.
QCoro::Task<void> GlobalConfigManager::_backgroundUpdate() {
    consoleLine(QStringLiteral("定期更新云端配置..."));
    const bool accepted = co_await fetchConfig();
    consoleLine(accepted ? QStringLiteral("后台配置更新成功") : QStringLiteral("后台配置更新失败"));
}

#include "global_config_manager.moc"
