// AppConfig: the client's own settings (LumoraConfig in lumora.json) and the state of the
// system proxy as an observable store. Changes go through setState; a reaction saves the
// record 1000 ms after a burst of changes, another pushes a newly selected profile to the core.
#pragma once

#include "app/bean/lumora_config_bean.h"

#include <qcoro/qcorotask.h>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <chrono>
#include <memory>

class CoreConfigBase;
class Request;
class SystemProxy;
class SystemProxyGuard;

class AppConfigBase : public QObject {
    Q_OBJECT

public:
    // `guard`: the process's guard of the system proxy, which sets and restores it.
    AppConfigBase(Request* request, CoreConfigBase* coreConfig, SystemProxyGuard* guard,
                  QObject* parent = nullptr);
    ~AppConfigBase() override;

    Request* request() const { return _request; }
    CoreConfigBase* coreConfig() const { return _coreConfig; }
    // The home directory joined with "/profiles" (set by the store's creator).
    const QString& profilesDir() const { return _profilesDir; }

    // "AppConfigBase.systemProxy": true while this program has set the system proxy.
    bool systemProxy() const { return _systemProxy; }
    // "AppConfigBase.lumora"
    const LumoraConfig& lumora() const { return _lumora; }
    // The computed values.
    ProfilePtr active() const;
    std::optional<QString> selectedFile() const { return _lumora.selectedFile; }
    bool tunIf() const { return _lumora.tunIf.value_or(false); }
    const ProfileList& profiles() const { return _lumora.profiles; }

    // "AppConfigBase.setState": lumora = lumora.copyWith(changes).
    void setState(const LumoraConfigChanges& changes);
    // Loads lumora.json, then installs the two reactions.
    QCoro::Task<> init();
    QCoro::Task<> _initConfig();
    LumoraConfig _profilesInitCheck(const LumoraConfig& config) const;
    void _initReaction();
    // The file that lumora.json recorded at start for the URL profile of `url` (the list itself
    // starts empty), when it is still there and no profile of the list uses it: the automatic
    // import downloads into it again instead of into a new file.
    std::optional<QString> storedFileOf(const QString& url) const;
    // Tells the core to read the selected profile again when `file` is that profile: its file
    // was replaced under the same name.
    void reloadProfileFile(const QString& file);
    // Pushes the selected profile to the core: true at once when none is selected.
    QCoro::Task<bool> asyncProfile();
    // Points the system's HTTP and HTTPS proxy at the core's mixed port, once the core serves
    // that port. Fails with a MessageException: "未设置代理端口", or the port taken by another
    // program, or the desktop refusing the setting.
    QCoro::Task<> openProxy();
    // Puts back the system proxy from before openProxy, unless someone changed it since (a
    // failure is reported, not thrown), and sets systemProxy false.
    QCoro::Task<> closeProxy();

    QString toString() const;

    // Where the files live; the root module's bind sets both from the home directory.
    void setProfilesDir(const QString& dir) { _profilesDir = dir; }
    void setSettingsPath(const QString& path) { _settingsPath = path; }

    // Seams for tests.
    void setSystemProxySetter(std::unique_ptr<SystemProxy> setter);
    void setSaveDelay(std::chrono::milliseconds delay) { _saveTimer.setInterval(delay); }

signals:
    void lumoraChanged();
    void systemProxyChanged();
    void selectedFileChanged();

private:
    static QSet<QString> fileNames(const ProfileList& profiles);
    static void reportRemoved(const QStringList& removed);
    QString settingsPath() const;
    void assign(LumoraConfig config);
    void setSystemProxy(bool value);
    void runSave();
    void applySelection();

    Request* _request;
    CoreConfigBase* _coreConfig;
    QString _profilesDir;
    QString _settingsPath;  // empty: lumora.json in the home directory
    bool _systemProxy = false;
    LumoraConfig _lumora = LumoraConfig::defaultConfig();
    ProfileList _stored;  // what lumora.json recorded at start
    quint64 _generation = 0;
    quint64 _savedGeneration = 0;
    bool _reactionsInstalled = false;
    QTimer _saveTimer;
    SystemProxyGuard* _guard;
};

// The observation layer for screens.
class AppConfig : public AppConfigBase {
    Q_OBJECT
    Q_PROPERTY(bool systemProxy READ systemProxy NOTIFY systemProxyChanged)
    Q_PROPERTY(QString selectedFile READ selectedFileText NOTIFY lumoraChanged)
    Q_PROPERTY(bool tunIf READ tunIf NOTIFY lumoraChanged)
    Q_PROPERTY(QString mmdbUrl READ mmdbUrl NOTIFY lumoraChanged)
    Q_PROPERTY(QString delayTestUrl READ delayTestUrl NOTIFY lumoraChanged)
    Q_PROPERTY(int profileCount READ profileCount NOTIFY lumoraChanged)

public:
    using AppConfigBase::AppConfigBase;

    QString selectedFileText() const { return selectedFile().value_or(QString()); }
    QString mmdbUrl() const { return lumora().mmdbUrl; }
    QString delayTestUrl() const { return lumora().delayTestUrl; }
    int profileCount() const { return static_cast<int>(profiles().size()); }

    Q_INVOKABLE void setTunIf(bool value);
    Q_INVOKABLE void setMmdbUrl(const QString& value);
    Q_INVOKABLE void setDelayTestUrl(const QString& value);
};
