// What the sign-in and registration screen tests run against: the scripted account service, the
// cloud configuration pointing the client at it, a preferences store in a temporary folder, and a
// module container with the account routes, a start page and the main window's home route.
#pragma once

#include <QObject>
#include <QTemporaryDir>

#include <memory>

class AccountService;
class ModuleContainer;
class Preferences;
class QQmlEngine;

class AuthScreensSetup : public QObject {
    Q_OBJECT

public:
    AuthScreensSetup();
    ~AuthScreensSetup() override;

public slots:
    // Called by Qt Quick Test once the application object exists, before any QML engine.
    void applicationAvailable();
    // Called for each test file's engine.
    void qmlEngineAvailable(QQmlEngine* engine);
    void cleanupTestCase();

private:
    QTemporaryDir _dir;
    std::unique_ptr<AccountService> _service;
    std::shared_ptr<Preferences> _preferences;
    // The screens' own program: stores, router, window manager and overlay.
    std::unique_ptr<ModuleContainer> _container;
};
