// The module tree of the program: the root module's process-wide objects, the account module,
// and the index module with the start-up page, the main window and the six menu modules.
#pragma once

#include "app/pages/router.h"

#include <QString>
#include <QUrl>

#include <memory>

// The root module `AppModule`.
std::shared_ptr<const ModuleDef> createAppModule();

// Where each page's QML lives.
QHash<QString, QUrl> pageSources();
