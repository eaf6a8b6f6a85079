// The module container: the one place where process-wide and module-scoped objects live. Modules
// declare their binds (singletons or a new instance per lookup) and their routes; the container
// creates bound objects on demand, answers lookups from the nearest active module, and releases a
// module's singletons when navigation no longer needs it. QML engines reach the same container.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class ModuleContainer;
class QQmlEngine;

// How a bound type is provided.
enum class BindKind {
    Singleton,  // created at the first lookup, lives as long as its module
    Factory,    // a new instance for every lookup; the caller owns it
};

struct Bind {
    QString type;  // the class name, as in QMetaObject::className()
    BindKind kind = BindKind::Singleton;
    std::function<QObject*(ModuleContainer&)> create;
};

struct ModuleDef;

// A route: a page (with optional child routes shown in its outlet), or a child module mounted at
// `path`.
struct RouteDef {
    QString path;
    QString page;                                  // page name, empty for a module route
    std::shared_ptr<const ModuleDef> module;       // mounted module, for a module route
    std::vector<RouteDef> children;                // child routes of a page
    std::function<QString(ModuleContainer&)> key;  // identity of the page; a new key rebuilds it
};

struct ModuleDef {
    QString name;
    std::vector<Bind> binds;
    std::vector<RouteDef> routes;
};

using ModuleChain = std::vector<std::shared_ptr<const ModuleDef>>;

template <typename T>
Bind singletonBind(std::function<T*(ModuleContainer&)> create) {
    return {QString::fromLatin1(T::staticMetaObject.className()), BindKind::Singleton,
            [create](ModuleContainer& c) -> QObject* { return create(c); }};
}

template <typename T>
Bind factoryBind(std::function<T*(ModuleContainer&)> create) {
    return {QString::fromLatin1(T::staticMetaObject.className()), BindKind::Factory,
            [create](ModuleContainer& c) -> QObject* { return create(c); }};
}

class ModuleContainer : public QObject {
    Q_OBJECT

public:
    explicit ModuleContainer(std::shared_ptr<const ModuleDef> root, QObject* parent = nullptr);
    ~ModuleContainer() override;

    const std::shared_ptr<const ModuleDef>& root() const { return _root; }

    // Hands in the root module's singleton for the type of `object` (created elsewhere, for
    // example before the container could create it); the container owns it from now on. Throws
    // std::logic_error when the root module does not bind that type or it exists already.
    void provide(QObject* object);

    // Creates the root module's singletons that do not exist yet, in declaration order.
    void createRootSingletons();

    // The object bound to `type` by the nearest module of the current scope that binds it (the
    // root module's binds are seen everywhere). Singletons stay owned by their module; factory
    // instances are parented to `owner` when given. nullptr when nothing binds the type.
    QObject* lookup(const QString& type, QObject* owner = nullptr);
    template <typename T>
    T* get(QObject* owner = nullptr) {
        return qobject_cast<T*>(
            lookup(QString::fromLatin1(T::staticMetaObject.className()), owner));
    }

    // Set by navigation: `scope` is the module chain of the page on top (root first), `needed`
    // every module some route on the stack uses. Modules outside `needed` are released, newest
    // first, so dependants go before what they use.
    void setScope(ModuleChain scope, const std::vector<const ModuleDef*>& needed);

    // Whether a module's singletons may exist now (for tests and diagnostics).
    bool isModuleActive(const QString& moduleName) const;

    // QML engines find their container here: the program's engine and every test engine.
    void attachTo(QQmlEngine& engine);
    static ModuleContainer* of(const QQmlEngine* engine);
    // For the `create` of QML singletons: the container's `T`, which stays owned by the
    // container. Null, with a warning, when the engine has no container or it binds no `T`
    // (an exception must not cross the QML engine).
    template <typename T>
    static T* resolve(QQmlEngine* engine) {
        ModuleContainer* container = of(engine);
        T* object = container ? container->get<T>() : nullptr;
        keepOwnership(object, T::staticMetaObject.className());
        return object;
    }
    template <typename T>
    T* require() {
        T* object = get<T>();
        if (!object) {
            missing(QString::fromLatin1(T::staticMetaObject.className()));
        }
        return object;
    }

private:
    struct ModuleInstance;
    ModuleInstance* instanceOf(const ModuleDef* def);
    QObject* lookupIn(const ModuleChain& chain, const QString& type, QObject* owner);
    static void keepOwnership(QObject* object, const char* type);
    [[noreturn]] static void missing(const QString& type);

    std::shared_ptr<const ModuleDef> _root;
    ModuleChain _scope;
    std::vector<std::unique_ptr<ModuleInstance>> _instances;
    QStringList _creating;  // types under construction, to report dependency cycles
};
