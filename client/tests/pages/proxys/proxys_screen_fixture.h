// What the proxies screen tests run against: the real core with loopback nodes, the program's
// module tree (the main window's frame replaced by a bare outlet), and a few calls for the QML
// test cases (load a profile, ask the core a group's member, where a picture goes).
#pragma once

#include <QObject>
#include <QString>

#include <memory>

class ModuleContainer;
class QQmlEngine;

namespace testsupport {
class ProxyPeer;
class TestContainer;
}  // namespace testsupport

class ProxysScreenFixture : public QObject {
    Q_OBJECT

public:
    ProxysScreenFixture();
    ~ProxysScreenFixture() override;

    // "groups": the selector groups Proxy, Auto and Long with nodes of three speeds and one on
    // a closed port; "none": no selector group at all.
    Q_INVOKABLE void loadProfile(const QString& which);
    // The member `group` uses now, as the core reports it.
    Q_INVOKABLE QString coreNow(const QString& group);
    // Where the screen's picture goes; empty when no picture is wanted in this run.
    Q_INVOKABLE QString screenshotPath() const;
    Q_INVOKABLE bool fileExists(const QString& path) const;

public slots:
    // Called by Qt Quick Test once the application object exists, before any QML engine.
    void applicationAvailable();
    void qmlEngineAvailable(QQmlEngine* engine);
    void cleanupTestCase();

private:
    std::unique_ptr<testsupport::TestContainer> _program;
    std::unique_ptr<testsupport::ProxyPeer> _fast;
    std::unique_ptr<testsupport::ProxyPeer> _medium;
    std::unique_ptr<testsupport::ProxyPeer> _slow;
};
