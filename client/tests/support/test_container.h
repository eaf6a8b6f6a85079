// A module container over the program's own module tree for one test: its own home directory,
// controller address and preferences, so every test gets fresh stores and files and no test
// depends on Constants (which the program sets once per process).
#pragma once

#include "app/pages/module_container.h"
#include "app/source/global_config_manager.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

class Preferences;

namespace testsupport {

class TestContainer {
public:
    struct Options {
        // host:port of the core's controller (a scripted one, usually).
        QString controllerAddress = QStringLiteral("127.0.0.1:9");
        // Empty: a temporary folder of the container's own.
        QString homeDir;
        // Null: a settings file in the home directory and no protected storage.
        std::shared_ptr<Preferences> preferences;
        // A cloud configuration handed in as start-up does after initialising it: the account
        // operations use its addresses. The container owns it.
        std::unique_ptr<GlobalConfigManager> cloud;
    };

    TestContainer();
    explicit TestContainer(Options options);
    // Defaults but for the controller.
    explicit TestContainer(const QString& controllerAddress);
    ~TestContainer();

    ModuleContainer& container() { return *_container; }
    // The bound `T`; fails the test run when nothing binds it.
    template <typename T>
    T* get() {
        return _container->require<T>();
    }
    const QString& homeDir() const { return _homeDir; }

private:
    QTemporaryDir _home;  // declared first: removed after the stores that write into it
    QString _homeDir;
    std::unique_ptr<ModuleContainer> _container;
};

}  // namespace testsupport
