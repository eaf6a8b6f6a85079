/*
 * Binds a screen's state object to a module container, either through a direct attach() or once
 * QML has finished building the object, and gives subclasses lookups that return null while no
 * container is there.
 */
#include "app/pages/page_state.h"

#include "app/component/overlay_service.h"
#include "app/component/translations.h"
#include "app/pages/router.h"

#include <QQmlEngine>

PageState::PageState(QObject* parent) : QObject(parent) {}

void PageState::attach(ModuleContainer& container) {
    if (_container) {
        return;
    }
    // Stored before attached() runs, because an override of it may already call get(), router() or
    // overlay().
    _container = &container;
    attached();
    if (auto* translations = get<Translations>()) {
        connect(translations, &Translations::changed, this, &PageState::retranslate);
    }
}

void PageState::componentComplete() {
    if (ModuleContainer* container = ModuleContainer::of(qmlEngine(this))) {
        attach(*container);
    } else {
        qWarning("%s: its QML engine has no module container", metaObject()->className());
    }
}

Router* PageState::router() const {
    return get<Router>();
}

OverlayService* PageState::overlay() const {
    return get<OverlayService>();
}

void PageState::snackBar(const QString& text) const {
    if (OverlayService* service = overlay()) {
        service->showSnackBar(text);
    }
}
