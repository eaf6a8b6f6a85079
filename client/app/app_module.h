// The module tree of the program: the root module's process-wide objects, the account module,
// and the index module with the start-up page, the main window and the six menu modules.
#pragma once

#include "app/pages/module_container.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>

class Preferences;

// Where the root module's stores keep their files, where the core's controller listens, and the
// preferences store. The program's comes from Constants once start-up has set the home folder
// (so it is created at the first lookup after that; the controller's address is read from
// Constants when first asked for, after the core has started); tests hand their own in with
// provide().
class AppEnvironment : public QObject {
    Q_OBJECT

public:
    AppEnvironment(QString homeDir, QString controllerAddress,
                   std::shared_ptr<Preferences> preferences, QObject* parent = nullptr);
    static AppEnvironment* fromConstants();

    const QString& homeDir() const { return _homeDir; }
    const QString& controllerAddress() const;
    const std::shared_ptr<Preferences>& preferences() const { return _preferences; }

private:
    QString _homeDir;
    mutable QString _controllerAddress;  // empty: Constants' once it is asked for
    std::shared_ptr<Preferences> _preferences;
};

// The root module `AppModule`. Its singletons: AppEnvironment, WindowManager, HttpClient,
// OverlayService, GlobalConfigManager, Router, MainMenu, Request, LogsSubscription, AppConfig,
// CoreConfig, AuthManager, ProfileUpdater, MmdbDownload, Appearance, Translations,
// StartupSettings, RunLog and DiagnosticsBundle.
std::shared_ptr<const ModuleDef> createAppModule();

// Where each page's QML lives.
QHash<QString, QUrl> pageSources();
