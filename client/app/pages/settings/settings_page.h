// The settings screen's state: the core's settings (ports, LAN access, IPv6, mode, log level)
// and the client's own (GeoIP address, delay-test address, scheduled subscription updates, how
// the program starts) as row values, their edits (each one call of the owning store), the
// GeoIP download, the diagnostics bundle, the website links, the version check and sign-out.
#pragma once

#include "app/component/keyed_list_model.h"
#include "app/pages/page_state.h"

#include <qcoro/qcorotask.h>
#include <QPointer>
#include <QString>
#include <QUrl>

class AppConfig;
class Appearance;
class AuthManager;
class CoreConfig;
class MmdbDownload;
class ProfileUpdater;
class StartupSettings;
class Translations;

// One choice of a selection sheet: the wire value and what the row shows.
struct SettingsChoice {
    QString value;
    QString label;
};

class SettingsChoiceModel : public KeyedListModel<SettingsChoice> {
    Q_OBJECT

public:
    explicit SettingsChoiceModel(QList<SettingsChoice> choices, QObject* parent = nullptr);
};

class SettingsPageState : public PageState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int mixedPort READ mixedPort NOTIFY valuesChanged)
    Q_PROPERTY(int redirPort READ redirPort NOTIFY valuesChanged)
    Q_PROPERTY(int tproxyPort READ tproxyPort NOTIFY valuesChanged)
    Q_PROPERTY(bool allowLan READ allowLan NOTIFY valuesChanged)
    Q_PROPERTY(bool ipv6 READ ipv6 NOTIFY valuesChanged)
    Q_PROPERTY(QString mode READ mode NOTIFY valuesChanged)
    Q_PROPERTY(QString modeText READ modeText NOTIFY valuesChanged)
    Q_PROPERTY(QString logLevel READ logLevel NOTIFY valuesChanged)
    Q_PROPERTY(QString logLevelText READ logLevelText NOTIFY valuesChanged)
    Q_PROPERTY(QString mmdbUrl READ mmdbUrl NOTIFY valuesChanged)
    Q_PROPERTY(QString delayTestUrl READ delayTestUrl NOTIFY valuesChanged)
    Q_PROPERTY(bool autoUpdate READ autoUpdate NOTIFY valuesChanged)
    Q_PROPERTY(QString homeUrl READ homeUrl NOTIFY valuesChanged)
    Q_PROPERTY(QString serviceUrl READ serviceUrl CONSTANT)
    Q_PROPERTY(QString version READ version NOTIFY versionChanged)
    Q_PROPERTY(QAbstractItemModel* modes READ modes CONSTANT)
    Q_PROPERTY(QAbstractItemModel* logLevels READ logLevels CONSTANT)
    Q_PROPERTY(MmdbDownload* mmdb READ mmdb NOTIFY valuesChanged)
    // "system", "light" or "dark", and what the row shows for it.
    Q_PROPERTY(QString theme READ theme NOTIFY valuesChanged)
    Q_PROPERTY(QString themeText READ themeText NOTIFY valuesChanged)
    Q_PROPERTY(QAbstractItemModel* themes READ themes CONSTANT)
    // "system", "zh_CN" or "en", and what the row shows for it.
    Q_PROPERTY(QString language READ language NOTIFY valuesChanged)
    Q_PROPERTY(QString languageText READ languageText NOTIFY valuesChanged)
    Q_PROPERTY(QAbstractItemModel* languages READ languages CONSTANT)
    Q_PROPERTY(bool autostart READ autostart NOTIFY valuesChanged)
    Q_PROPERTY(bool quietStart READ quietStart NOTIFY valuesChanged)
    Q_PROPERTY(bool autoConnect READ autoConnect NOTIFY valuesChanged)
    // Where the save dialog of "导出诊断信息" starts: the documents folder and a dated name.
    Q_PROPERTY(QUrl diagnosticsFolder READ diagnosticsFolder NOTIFY valuesChanged)
    Q_PROPERTY(QUrl diagnosticsTarget READ diagnosticsTarget NOTIFY valuesChanged)
    Q_PROPERTY(bool exporting READ exporting NOTIFY exportingChanged)

public:
    explicit SettingsPageState(QObject* parent = nullptr);

    int mixedPort() const;
    int redirPort() const;
    int tproxyPort() const;
    bool allowLan() const;
    bool ipv6() const;
    QString mode() const;      // wire value; "Rule" when unset
    QString modeText() const;  // display value
    QString logLevel() const;  // wire value; "info" when unset
    QString logLevelText() const;
    QString mmdbUrl() const;
    QString delayTestUrl() const;
    bool autoUpdate() const;
    QString homeUrl() const;
    QString serviceUrl() const;
    QString version() const { return _version; }
    QAbstractItemModel* modes() { return &_modes; }
    QAbstractItemModel* logLevels() { return &_logLevels; }
    MmdbDownload* mmdb() const;
    QString theme() const;
    QString themeText() const;
    QAbstractItemModel* themes() { return &_themes; }
    QString language() const;
    QString languageText() const;
    QAbstractItemModel* languages() { return &_languages; }
    bool autostart() const;
    bool quietStart() const;
    bool autoConnect() const;
    QUrl diagnosticsFolder() const;
    QUrl diagnosticsTarget() const;
    bool exporting() const { return _exporting; }

    // "mixed", "redir" or "tproxy": the value dialog of that port. A text that is not a number
    // changes nothing; a port out of range (1-65535 for the mixed port, 0-65535 for the other
    // two, where 0 switches the listener off) or equal to one of the other two is refused in
    // the dialog with a message.
    Q_INVOKABLE void editPort(const QString& which);
    Q_INVOKABLE void setAllowLan(bool on);
    Q_INVOKABLE void setIpv6(bool on);
    Q_INVOKABLE void setMode(const QString& wire);
    Q_INVOKABLE void setLogLevel(const QString& wire);
    Q_INVOKABLE void editMmdbUrl();
    Q_INVOKABLE void editDelayTestUrl();
    Q_INVOKABLE void setAutoUpdate(bool on);
    Q_INVOKABLE void pressMmdb();
    Q_INVOKABLE void openHome();
    Q_INVOKABLE void openService();
    Q_INVOKABLE void checkUpdate();
    Q_INVOKABLE void handleLogout();
    // "主题" and "语言": stored and applied at once.
    Q_INVOKABLE void setTheme(const QString& theme);
    Q_INVOKABLE void setLanguage(const QString& language);
    // "开机自启": writes or removes the login entry; a failure is shown.
    Q_INVOKABLE void setAutostart(bool on);
    Q_INVOKABLE void setQuietStart(bool on);
    Q_INVOKABLE void setAutoConnect(bool on);
    // "导出诊断信息" to the file the save dialog chose (a local file URL).
    Q_INVOKABLE void exportDiagnostics(const QUrl& file);

    // Why `port` cannot be the `which` port; empty when it can.
    QString portProblem(const QString& which, qint64 port) const;

    QCoro::Task<> askPort(QString which);
    QCoro::Task<> askAddress(bool mmdb);
    QCoro::Task<> runCheckUpdate();
    QCoro::Task<> runLogout();
    // Writes the bundle to `path` and says how it went; the bundle's error text, empty on
    // success.
    QCoro::Task<QString> runExportDiagnostics(QString path);

    // Where checkUpdate asks (the build's release lookup unless set).
    void setReleaseLookupUrl(const QString& url) { _releaseLookupUrl = url; }

signals:
    void valuesChanged();
    void versionChanged();
    void exportingChanged();

protected:
    void attached() override;
    void retranslate() override;

private:
    QPointer<AppConfig> _appConfig;
    QPointer<CoreConfig> _coreConfig;
    QPointer<ProfileUpdater> _updater;
    QPointer<StartupSettings> _startup;
    QPointer<Appearance> _appearance;
    QPointer<Translations> _translations;
    bool _exporting = false;
    QString _version = QStringLiteral("1.2.0");
    QString _releaseLookupUrl;
    SettingsChoiceModel _modes;
    SettingsChoiceModel _logLevels;
    SettingsChoiceModel _themes;
    SettingsChoiceModel _languages;
};
