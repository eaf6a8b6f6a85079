#include "app/pages/index/index_desktop_page.h"

#include "app/component/window_manager.h"
#include "app/pages/menu_route.h"
#include "app/pages/router.h"

KeyedListModelBase* IndexDesktopPageState::menu() const {
    return get<MainMenu>();
}

QString IndexDesktopPageState::currentPath() const {
    const Router* r = router();
    return r ? r->currentPath() : QString();
}

void IndexDesktopPageState::open(const QString& path) {
    if (Router* r = router()) {
        r->navigate(QStringLiteral("/tab") + path + QStringLiteral("/"));
    }
}

void IndexDesktopPageState::attached() {
    if (auto* window = get<WindowManager>()) {
        window->setPreventClose(true);
    }
    if (Router* r = router()) {
        connect(r, &Router::navigated, this, &IndexDesktopPageState::currentPathChanged);
    }
    emit attachedChanged();
    emit currentPathChanged();
}
