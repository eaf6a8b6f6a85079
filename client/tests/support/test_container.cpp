/*
 * Assembles the program's module container around a private home directory, so that a test can
 * resolve real classes from it. The shorter constructors delegate to the one taking Options, which
 * provides the environment first and the optional cloud configuration after it.
 */
#include "test_container.h"

#include "app/app_module.h"
#include "app/platform/preferences.h"
#include "app/source/global_config_manager.h"
#include "app/source/request.h"

#include <QDir>

#include <stdexcept>

namespace testsupport {

TestContainer::TestContainer() : TestContainer(Options{}) {}

TestContainer::TestContainer(const QString& controllerAddress)
    : TestContainer([&] {
          Options options;
          options.controllerAddress = controllerAddress;
          return options;
      }()) {}

TestContainer::TestContainer(Options options)
    : _homeDir(options.homeDir.isEmpty() ? _home.path() : options.homeDir),
      _container(std::make_unique<ModuleContainer>(createAppModule())) {
    // Checked even when the caller names a home directory, since _home is created in either case.
    if (!_home.isValid()) {
        throw std::runtime_error("no temporary home directory");
    }
    std::shared_ptr<Preferences> preferences = options.preferences;
    if (!preferences) {
        preferences = std::make_shared<Preferences>(
            QDir(_homeDir).filePath(QStringLiteral("preferences.ini")), nullptr);
    }
    _container->provide(
        new AppEnvironment(_homeDir, options.controllerAddress, std::move(preferences)));
    if (options.cloud) {
        // Ownership passes to the container; the raw pointer remains for handing the same object
        // to Request below.
        GlobalConfigManager* cloud = options.cloud.release();
        _container->provide(cloud);
        // Tests fetch once instead of running the start-up wait; the program's Request takes
        // the store start-up initialised.
        _container->require<Request>()->setCloudConfig(cloud);
    }
}

TestContainer::~TestContainer() = default;

}  // namespace testsupport
