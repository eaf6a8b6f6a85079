// The base of every screen's C++ state. A screen's QML declares its state (`LoginPageState { }`)
// and talks to nothing else: the state exposes the screen's properties, invokables and list
// models, and reaches stores, navigation and the overlay through the module container of the QML
// engine that created it. Tests hand a container in with attach().
#pragma once

#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>

class ModuleContainer;
class OverlayService;
class Router;

class PageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ANONYMOUS
    Q_INTERFACES(QQmlParserStatus)

public:
    explicit PageState(QObject* parent = nullptr);

    // Connects the state to `container` once; later calls do nothing.
    void attach(ModuleContainer& container);
    bool isAttached() const { return _container != nullptr; }

protected:
    // Runs once the container is known: look up what the screen needs, start its work.
    virtual void attached() {}
    // The language shown changed: a state whose properties hold texts it made (tr()) announces
    // them again; the screen's own texts follow by themselves.
    virtual void retranslate() {}

    // Null until attached.
    ModuleContainer* container() const { return _container; }
    template <typename T>
    T* get() const;
    Router* router() const;
    OverlayService* overlay() const;
    // Shows `text` in a snack bar, when attached.
    void snackBar(const QString& text) const;

    void classBegin() override {}
    // Attaches to the container of the engine that built the screen.
    void componentComplete() override;

private:
    QPointer<ModuleContainer> _container;
};

#include "app/pages/module_container.h"

template <typename T>
T* PageState::get() const {
    return _container ? _container->get<T>() : nullptr;
}
