/*
 * Backs the settings screen: it reads the current settings from shared services and turns the
 * user's edits into changes on those services. The value getters read the services live, so a
 * change is announced with the single signal valuesChanged and QML reads them again. attached()
 * fetches the services and connects their signals; before that, or when a service is missing, the
 * getters give fallbacks and the setters do nothing. Longer actions (port and address dialogs,
 * diagnostics export, update check, logout) are coroutines that hold QPointers and check them
 * after a wait, since the page may be gone by then.
 */
#include "app/pages/settings/settings_page.h"

#include "app/component/appearance.h"
#include "app/component/overlay_service.h"
#include "app/component/translations.h"
#include "app/exceptions/error_text.h"
#include "app/exceptions/message_exception.h"
#include "app/pages/profiles/profile_updater.h"
#include "app/pages/router.h"
#include "app/pages/settings/mmdb_download.h"
#include "app/source/app_config.h"
#include "app/source/auth_manager.h"
#include "app/source/core_config.h"
#include "app/source/diagnostics_bundle.h"
#include "app/source/global_config_manager.h"
#include "app/source/request.h"
#include "app/source/startup_settings.h"
#include "app/utils/build_settings.h"
#include "app/utils/console.h"
#include "app/utils/constants.h"
#include "app/utils/version_compare.h"

#include <QDesktopServices>
#include <QDir>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>

namespace {

// The value is the wire form that setMode() parses back with fromWire(); the label is only for
// display.
QList<SettingsChoice> modeChoices() {
    QList<SettingsChoice> choices;
    for (Mode mode : {Mode::Rule, Mode::Global, Mode::Direct}) {
        choices.append({toWire(mode), displayValue(mode)});
    }
    return choices;
}

QList<SettingsChoice> logLevelChoices() {
    QList<SettingsChoice> choices;
    for (LogLevel level :
         {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error, LogLevel::silent}) {
        choices.append({toWire(level), displayValue(level)});
    }
    return choices;
}

// Built anew on each call so that tr() gives the labels in the language of that moment; a stored
// list would keep the old one.
QList<SettingsChoice> themeChoices() {
    return {{QStringLiteral("system"), SettingsPageState::tr("跟随系统")},
            {QStringLiteral("light"), SettingsPageState::tr("浅色")},
            {QStringLiteral("dark"), SettingsPageState::tr("深色")}};
}

// Each language by its own name, so that it can be found in any language.
QList<SettingsChoice> languageChoices() {
    // Only the first label goes through tr(), so it is the one that retranslate() has to renew.
    return {{QStringLiteral("system"), SettingsPageState::tr("跟随系统")},
            {QStringLiteral("zh_CN"), QStringLiteral("简体中文")},
            {QStringLiteral("en"), QStringLiteral("English")}};
}

// A value without a choice is shown as it stands, so a setting unknown to the list still has a
// text.
QString labelOf(const QList<SettingsChoice>& choices, const QString& value) {
    for (const SettingsChoice& choice : choices) {
        if (choice.value == value) {
            return choice.label;
        }
    }
    return value;
}

struct PortRow {
    const char* key;
    const char* title;
};
// portProblem() pairs these rows by index with its own array of current ports, so a change of
// order here must be made there too.
constexpr PortRow kPorts[] = {{"mixed", "Mixed"}, {"redir", "Redir"}, {"tproxy", "Tproxy"}};

// Null for an unknown key, which askPort() takes as a reason to open no dialog. The pointer refers
// to a static table and so stays valid across a coroutine's waits.
const PortRow* portRow(const QString& which) {
    for (const PortRow& row : kPorts) {
        if (which == QLatin1String(row.key)) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

// Rows are keyed by value, not by label: after a change of language the same keys come back with
// new labels, and sync() can match them to the rows already there.
SettingsChoiceModel::SettingsChoiceModel(QList<SettingsChoice> choices, QObject* parent)
    : KeyedListModel<SettingsChoice>(
          {{"value", [](const SettingsChoice& c) { return QVariant(c.value); }},
           {"label", [](const SettingsChoice& c) { return QVariant(c.label); }}},
          [](const SettingsChoice& c) { return c.value; }, parent) {
    sync(std::move(choices));
}

// The choice lists need no service and are therefore filled before attached() runs.
SettingsPageState::SettingsPageState(QObject* parent)
    : PageState(parent),
      _modes(modeChoices()),
      _logLevels(logLevelChoices()),
      _themes(themeChoices()),
      _languages(languageChoices()) {}

// Each service may be absent, hence the null checks before connecting. Translations is fetched
// without a connection; a new language reaches QML through retranslate(), which emits
// valuesChanged itself.
void SettingsPageState::attached() {
    _appConfig = get<AppConfig>();
    _coreConfig = get<CoreConfig>();
    _updater = get<ProfileUpdater>();
    _startup = get<StartupSettings>();
    if (_startup) {
        connect(_startup, &StartupSettings::changed, this, &SettingsPageState::valuesChanged);
    }
    _appearance = get<Appearance>();
    if (_appearance) {
        connect(_appearance, &Appearance::changed, this, &SettingsPageState::valuesChanged);
    }
    _translations = get<Translations>();
    if (_appConfig) {
        connect(_appConfig, &AppConfigBase::lumoraChanged, this, &SettingsPageState::valuesChanged);
    }
    if (_coreConfig) {
        connect(_coreConfig, &CoreConfigBase::clashChanged, this,
                &SettingsPageState::valuesChanged);
    }
    if (_updater) {
        connect(_updater, &ProfileUpdater::autoUpdateChanged, this,
                &SettingsPageState::valuesChanged);
    }
    // homeUrl() depends on the cloud configuration, so its arrival must refresh the values as
    // well.
    if (auto* cloud = get<GlobalConfigManager>()) {
        connect(cloud, &GlobalConfigManager::cloudConfigChanged, this,
                &SettingsPageState::valuesChanged);
    }
    // The platform's answer: the build's own version.
    const QString own = ownVersion();
    // An empty answer keeps the version already held, and an equal one emits nothing.
    if (!own.isEmpty() && own != _version) {
        _version = own;
        emit versionChanged();
    }
    // The getters gave their fallbacks until the services were fetched, so bindings evaluated
    // earlier have to be read again.
    emit valuesChanged();
}

// 0 stands both for an unset port and for a missing configuration; portProblem() treats 0 as off,
// so such a port never counts as taken.
int SettingsPageState::mixedPort() const {
    return _coreConfig ? static_cast<int>(_coreConfig->clash().mixedPort.value_or(0)) : 0;
}
int SettingsPageState::redirPort() const {
    return _coreConfig ? static_cast<int>(_coreConfig->clash().redirPort.value_or(0)) : 0;
}
int SettingsPageState::tproxyPort() const {
    return _coreConfig ? static_cast<int>(_coreConfig->clash().tproxyPort.value_or(0)) : 0;
}
bool SettingsPageState::allowLan() const {
    return _coreConfig && _coreConfig->clash().allowLan.value_or(false);
}
bool SettingsPageState::ipv6() const {
    return _coreConfig && _coreConfig->clash().ipv6.value_or(false);
}
// Rule is the answer both without a configuration and when the configuration names no mode, so QML
// always gets a value found in the mode list.
QString SettingsPageState::mode() const {
    return toWire(_coreConfig ? _coreConfig->clash().mode.value_or(Mode::Rule) : Mode::Rule);
}
QString SettingsPageState::modeText() const {
    return displayValue(_coreConfig ? _coreConfig->clash().mode.value_or(Mode::Rule) : Mode::Rule);
}
QString SettingsPageState::logLevel() const {
    return toWire(_coreConfig ? _coreConfig->clash().logLevel.value_or(LogLevel::info)
                              : LogLevel::info);
}
QString SettingsPageState::logLevelText() const {
    return displayValue(_coreConfig ? _coreConfig->clash().logLevel.value_or(LogLevel::info)
                                    : LogLevel::info);
}
QString SettingsPageState::mmdbUrl() const {
    return _appConfig ? _appConfig->mmdbUrl() : QString();
}
QString SettingsPageState::delayTestUrl() const {
    return _appConfig ? _appConfig->delayTestUrl() : QString();
}
// Without an updater this reads as on, unlike the startup switches below, which read as off
// without their service.
bool SettingsPageState::autoUpdate() const {
    return !_updater || _updater->autoUpdate();
}
// The cloud's address counts only once that configuration is initialized; until then the built-in
// one is used.
QString SettingsPageState::homeUrl() const {
    auto* cloud = get<GlobalConfigManager>();
    return cloud && cloud->initialized() ? cloud->websiteUrl() : Constants::homeUrl();
}
QString SettingsPageState::serviceUrl() const {
    return QString::fromUtf8(BuildSettings::defaultWebsiteUrl);
}
MmdbDownload* SettingsPageState::mmdb() const {
    return get<MmdbDownload>();
}
// Only these two lists are renewed in place. The signal then makes QML read themeText() and
// languageText() again, which build their labels afresh.
void SettingsPageState::retranslate() {
    _themes.sync(themeChoices());
    _languages.sync(languageChoices());
    emit valuesChanged();
}

QString SettingsPageState::theme() const {
    return _appearance ? _appearance->theme() : QStringLiteral("system");
}
QString SettingsPageState::themeText() const {
    return labelOf(themeChoices(), theme());
}
// The fallback is a concrete language, not "system" as in theme().
QString SettingsPageState::language() const {
    return _translations ? _translations->language() : QStringLiteral("zh_CN");
}
QString SettingsPageState::languageText() const {
    return labelOf(languageChoices(), language());
}

void SettingsPageState::setTheme(const QString& theme) {
    if (_appearance) {
        _appearance->setTheme(theme);
    }
}

void SettingsPageState::setLanguage(const QString& language) {
    if (_translations) {
        _translations->setLanguage(language);
    }
}

bool SettingsPageState::autostart() const {
    return _startup && _startup->autostart();
}
bool SettingsPageState::quietStart() const {
    return _startup && _startup->quietStart();
}
bool SettingsPageState::autoConnect() const {
    return _startup && _startup->autoConnect();
}
QUrl SettingsPageState::diagnosticsFolder() const {
    // The documents folder when there is one (a fresh account may have none), else home.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return QUrl::fromLocalFile(!documents.isEmpty() && QDir(documents).exists() ? documents
                                                                                : QDir::homePath());
}
QUrl SettingsPageState::diagnosticsTarget() const {
    return QUrl::fromLocalFile(
        QDir(diagnosticsFolder().toLocalFile())
            .filePath(DiagnosticsBundle::suggestedFileName(QDateTime::currentDateTime())));
}

// setAutostart() of the service reports failure as a text and success as an empty string; only a
// failure is shown.
void SettingsPageState::setAutostart(bool on) {
    if (!_startup) {
        return;
    }
    const QString error = _startup->setAutostart(on);
    if (!error.isEmpty()) {
        snackBar(tr("设置开机自启失败: ") + error);
    }
}

void SettingsPageState::setQuietStart(bool on) {
    if (_startup) {
        _startup->setQuietStart(on);
    }
}

void SettingsPageState::setAutoConnect(bool on) {
    if (_startup) {
        _startup->setAutoConnect(on);
    }
}

// Targets that are not local files are ignored. The returned task is dropped on purpose: a QCoro
// task starts at once and runs on without its handle.
void SettingsPageState::exportDiagnostics(const QUrl& file) {
    if (file.isLocalFile()) {
        runExportDiagnostics(file.toLocalFile());
    }
}

// Writes the bundle and returns the error text, empty on success. The path is taken by value
// because a reference could dangle once the coroutine is suspended.
QCoro::Task<QString> SettingsPageState::runExportDiagnostics(QString path) {
    DiagnosticsBundle* bundle = get<DiagnosticsBundle>();
    // A second call during an export returns "busy" at once, without a message and without
    // touching the flag of the running one. A missing bundle gives the same answer.
    if (!bundle || _exporting) {
        co_return QStringLiteral("busy");
    }
    QPointer<SettingsPageState> self(this);
    QPointer<OverlayService> overlay = this->overlay();
    _exporting = true;
    emit exportingChanged();
    OverlayService::BusyGuard busy = overlay ? overlay->showBusy() : OverlayService::BusyGuard();
    auto writing = bundle->write(path);
    const QString error = co_await std::move(writing);
    // Replacing the guard ends the busy overlay here, before the result is shown, rather than when
    // the coroutine's locals are destroyed.
    busy = OverlayService::BusyGuard();
    if (self) {
        _exporting = false;
        emit exportingChanged();
    }
    if (overlay) {
        // This may run after the page is gone: tr() is static, and the path and overlay are the
        // coroutine's own.
        overlay->showSnackBar(error.isEmpty() ? tr("诊断信息已导出: ") + path
                                              : tr("导出诊断信息失败: ") + error);
    }
    co_return error;
}

// Returns the reason for refusing the port, or an empty string when it is acceptable. For example,
// with mixed at 7890, asking for "redir" at 7890 passes the range check, then meets values[0] ==
// 7890 under the key "mixed" and is refused with the title Mixed.
QString SettingsPageState::portProblem(const QString& which, qint64 port) const {
    // 0 switches the Redir and Tproxy listeners off; the mixed port is what connecting needs.
    const bool mayBeOff = which != QLatin1String("mixed");
    // The port is still 64 bits wide here, so 70000 is refused instead of being cut down to a
    // valid number.
    if (port < (mayBeOff ? 0 : 1) || port > 65535) {
        return mayBeOff ? tr("端口必须在 0 到 65535 之间（0 为关闭）")
                        : tr("端口必须在 1 到 65535 之间");
    }
    if (port == 0) {
        return {};  // several listeners may be off at once
    }
    // Same order as kPorts, since one index serves both. The port being edited is skipped, so
    // confirming its present number is no conflict.
    const qint64 values[] = {mixedPort(), redirPort(), tproxyPort()};
    for (int i = 0; i < 3; ++i) {
        if (which != QLatin1String(kPorts[i].key) && values[i] == port) {
            return tr("端口 %1 已被 %2 使用").arg(port).arg(QString::fromLatin1(kPorts[i].title));
        }
    }
    return {};
}

void SettingsPageState::editPort(const QString& which) {
    askPort(which);
}

// Asks for a port until the answer is acceptable, cancelled, empty or not a number, and stores an
// accepted one in the core configuration. The key is taken by value because it is used after the
// waits.
QCoro::Task<> SettingsPageState::askPort(QString which) {
    const PortRow* row = portRow(which);
    QPointer<OverlayService> overlay = this->overlay();
    if (!row || !overlay || !_coreConfig) {
        co_return;
    }
    QPointer<SettingsPageState> self(this);
    // The last branch can only be tproxy: portRow() has already turned away unknown keys.
    const qint64 current = which == QLatin1String("mixed")   ? mixedPort()
                           : which == QLatin1String("redir") ? redirPort()
                                                             : tproxyPort();
    DialogSpec spec;
    spec.title = QString::fromLatin1(row->title);
    spec.hasField = true;
    spec.fieldText = QString::number(current);
    spec.buttons = {tr("取消"), tr("确认")};
    spec.confirmButton = 1;
    // A refused port opens the dialog again with the typed text and the reason.
    for (;;) {
        auto asking = overlay->showDialog(spec);
        const DialogResult result = co_await std::move(asking);
        // The page and the configuration may have vanished while the dialog was open, so they are
        // checked before use. Button 1 is the confirm button set above; another result, or an
        // empty field, changes nothing.
        if (!self || !self->_coreConfig || result.button != 1 || result.text.isEmpty()) {
            co_return;
        }
        bool ok = false;
        // Spaces around the number are accepted, so " 7891 " gives 7891, while "78a" or a number
        // too large for 64 bits clears ok.
        const qint64 port = result.text.trimmed().toLongLong(&ok, 10);
        if (!ok) {
            co_return;  // not a number: nothing changes
        }
        // Checked against the ports as they are now, which may differ from those when the dialog
        // opened.
        const QString problem = self->portProblem(which, port);
        if (problem.isEmpty()) {
            // Only the edited port is filled in; the other fields stay unset.
            ConfigChanges changes;
            if (which == QLatin1String("mixed")) {
                changes.mixedPort = port;
            } else if (which == QLatin1String("redir")) {
                changes.redirPort = port;
            } else {
                changes.tproxyPort = port;
            }
            self->_coreConfig->setState(changes);
            co_return;
        }
        // The same spec is reused, so title and buttons stay. Typing 70000 for Mixed brings the
        // dialog back with 70000 in the field and the range message above it.
        spec.text = problem;
        spec.fieldText = result.text;
        // The page can outlive the overlay, and the next round calls the overlay first thing.
        if (!overlay) {
            co_return;
        }
    }
}

void SettingsPageState::setAllowLan(bool on) {
    if (_coreConfig) {
        ConfigChanges changes;
        changes.allowLan = on;
        _coreConfig->setState(changes);
    }
}

void SettingsPageState::setIpv6(bool on) {
    if (_coreConfig) {
        ConfigChanges changes;
        changes.ipv6 = on;
        _coreConfig->setState(changes);
    }
}

// A text that fromWire() doesn't recognise yields no mode and is dropped, leaving the
// configuration as it was.
void SettingsPageState::setMode(const QString& wire) {
    const auto mode = fromWire<Mode>(wire);
    if (_coreConfig && mode) {
        ConfigChanges changes;
        changes.mode = *mode;
        _coreConfig->setState(changes);
    }
}

void SettingsPageState::setLogLevel(const QString& wire) {
    const auto level = fromWire<LogLevel>(wire);
    if (_coreConfig && level) {
        ConfigChanges changes;
        changes.logLevel = *level;
        _coreConfig->setState(changes);
    }
}

void SettingsPageState::editMmdbUrl() {
    askAddress(true);
}

void SettingsPageState::editDelayTestUrl() {
    askAddress(false);
}

// One dialog serves both addresses; the flag picks title, default, current value and the field to
// store. The build's default appears as the field's label, the current address as its editable
// text.
QCoro::Task<> SettingsPageState::askAddress(bool mmdb) {
    QPointer<OverlayService> overlay = this->overlay();
    if (!overlay || !_appConfig) {
        co_return;
    }
    QPointer<SettingsPageState> self(this);
    DialogSpec spec;
    spec.title = mmdb ? QStringLiteral("MMDB Url") : tr("延迟测试Url");
    spec.hasField = true;
    spec.fieldLabel = QString::fromUtf8(mmdb ? BuildSettings::defaultMmdbUrl
                                             : BuildSettings::defaultDelayTestUrl);
    spec.fieldText = mmdb ? mmdbUrl() : delayTestUrl();
    spec.buttons = {tr("取消"), tr("确认")};
    spec.confirmButton = 1;
    auto asking = overlay->showDialog(spec);
    const DialogResult result = co_await std::move(asking);
    // An empty field counts as a cancel, so clearing it keeps the stored address.
    if (!self || !self->_appConfig || result.button != 1 || result.text.isEmpty()) {
        co_return;
    }
    LumoraConfigChanges changes;
    if (mmdb) {
        changes.mmdbUrl = result.text;
    } else {
        changes.delayTestUrl = result.text;
    }
    self->_appConfig->setState(changes);
}

void SettingsPageState::setAutoUpdate(bool on) {
    if (_updater) {
        _updater->setAutoUpdate(on);
    }
}

void SettingsPageState::pressMmdb() {
    if (MmdbDownload* download = mmdb()) {
        download->press();
    }
}

void SettingsPageState::openHome() {
    QDesktopServices::openUrl(QUrl(homeUrl()));
}

void SettingsPageState::openService() {
    QDesktopServices::openUrl(QUrl(serviceUrl()));
}

void SettingsPageState::checkUpdate() {
    runCheckUpdate();
}

// Shows either that the program is current or a message with a button to the download page.
QCoro::Task<> SettingsPageState::runCheckUpdate() {
    QPointer<Request> request = get<Request>();
    QPointer<OverlayService> overlay = this->overlay();
    if (!request || !overlay) {
        co_return;
    }
    // Version and address are copied before the wait, since the code after it doesn't check
    // whether the page still exists and so must not read its members.
    const QString current = _version;
    const QString download = serviceUrl() + QStringLiteral("/releases/latest");
    QString latest;
    try {
        auto asking = request->latest(_releaseLookupUrl);
        latest = co_await std::move(asking);
    } catch (...) {
        co_return;  // a failed check shows nothing
    }
    if (!overlay) {
        co_return;
    }
    // Compared as versions, so "v1.2.0" is not offered to a program at 1.2.0.
    if (!isNewerVersion(latest, current)) {
        overlay->showSnackBar(tr("当前已经是最新版本！"));
        co_return;
    }
    // The action runs when the user presses the button, after this coroutine has ended, so it
    // carries its own copy of the address.
    overlay->showSnackBar(tr("最新版本号为: ") + latest, tr("前往下载最新版"),
                          [download] { QDesktopServices::openUrl(QUrl(download)); });
}

void SettingsPageState::handleLogout() {
    runLogout();
}

// Confirms, logs out, then leaves for the login page. The services are fetched before the first
// wait, and from then on only these guarded pointers are used, not the page, which may be
// destroyed along the way.
QCoro::Task<> SettingsPageState::runLogout() {
    QPointer<OverlayService> overlay = this->overlay();
    QPointer<AuthManager> auth = get<AuthManager>();
    QPointer<Router> router = this->router();
    if (!overlay) {
        co_return;
    }
    DialogSpec spec;
    spec.title = tr("确认退出");
    spec.text = tr("确定要退出当前账号吗？");
    spec.buttons = {tr("取消"), tr("确定")};
    auto asking = overlay->showDialog(spec);
    const DialogResult result = co_await std::move(asking);
    if (result.button != 1) {
        co_return;
    }
    // Failures of the steps below, including a missing service thrown as MessageException, are
    // gathered here and reported in one place after the try block.
    std::exception_ptr failure;
    try {
        consoleLine(QStringLiteral("=== 开始退出登录流程 ==="));
        if (!auth) {
            throw MessageException(tr("登录状态不可用"));
        }
        // The logout must finish before navigation: if it throws, the user stays where they are
        // and sees the reason.
        auto leaving = auth->logout();
        co_await std::move(leaving);
        consoleLine(QStringLiteral("=== AuthManager.logout() 完成 ==="));
        if (overlay) {
            overlay->showSnackBar(tr("已退出登录"));
        }
        consoleLine(QStringLiteral("=== 开始清除路由栈 ==="));
        if (!router) {
            throw MessageException(tr("无法返回登录页面"));
        }
        // The whole history goes: nothing leads back to the main window.
        router->navigate(QStringLiteral("/auth/login"));
        consoleLine(QStringLiteral("=== 路由栈清除完成 ==="));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (overlay) {
            overlay->showSnackBar(tr("退出失败: ") + errorMessage(failure, tr("未知异常")));
        }
        co_return;
    }
    // The delayed line captures nothing, so it doesn't matter if the page is destroyed within
    // those 100 ms.
    QTimer::singleShot(100, [] { consoleLine(QStringLiteral("=== 退出登录流程完全结束 ===")); });
}
