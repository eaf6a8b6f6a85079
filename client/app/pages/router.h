// The router: modules with their binds and routes, navigation by path, and the lifetimes of
// module-scoped objects. QML shows the pages of the current path; C++ owns the table so that
// navigation and lifetimes are testable without a window.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>

#include <functional>
#include <memory>
#include <vector>

class Router;
class QQmlEngine;
class QJSEngine;

// How a bound type is provided.
enum class BindKind {
    Singleton,  // created at the first lookup, lives as long as its module
    Factory,    // a new instance for every lookup; the caller owns it
};

struct Bind {
    QString type;  // the class name, as in QMetaObject::className()
    BindKind kind = BindKind::Singleton;
    std::function<QObject*(Router&)> create;
};

struct ModuleDef;

// A route: a page (with optional child routes shown in its outlet), or a child module mounted at
// `path`.
struct RouteDef {
    QString path;
    QString page;                             // page name, empty for a module route
    std::shared_ptr<const ModuleDef> module;  // mounted module, for a module route
    std::vector<RouteDef> children;           // child routes of a page
    std::function<QString(Router&)> key;      // identity of the page; a new key rebuilds it
};

struct ModuleDef {
    QString name;
    std::vector<Bind> binds;
    std::vector<RouteDef> routes;
};

// One resolved path: the pages from the outermost frame inwards and the modules they need,
// root first.
struct ResolvedRoute {
    QString path;
    QStringList pages;
    QStringList pageKeys;
    std::vector<std::shared_ptr<const ModuleDef>> modules;
};

template <typename T>
Bind singletonBind(std::function<T*(Router&)> create) {
    return {QString::fromLatin1(T::staticMetaObject.className()), BindKind::Singleton,
            [create](Router& r) -> QObject* { return create(r); }};
}

template <typename T>
Bind factoryBind(std::function<T*(Router&)> create) {
    return {QString::fromLatin1(T::staticMetaObject.className()), BindKind::Factory,
            [create](Router& r) -> QObject* { return create(r); }};
}

class Router : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString currentPath READ currentPath NOTIFY navigated)
    Q_PROPERTY(QStringList stack READ stack NOTIFY navigated)
    Q_PROPERTY(bool canPop READ canPop NOTIFY navigated)

public:
    explicit Router(std::shared_ptr<const ModuleDef> root, QObject* parent = nullptr);
    ~Router() override;

    // Creates the root module's singletons (in declaration order) and shows `initialPath`.
    void start(const QString& initialPath = QStringLiteral("/"));

    QString currentPath() const;
    QStringList stack() const;
    bool canPop() const { return _stack.size() > 1; }

    // Replaces the whole navigation stack with `path`.
    Q_INVOKABLE void navigate(const QString& path);
    // Puts `path` on top of the current one.
    Q_INVOKABLE void push(const QString& path);
    // Replaces the top of the stack with `path`.
    Q_INVOKABLE void replace(const QString& path);
    Q_INVOKABLE void pop();

    // Pages and keys of the path on top of the stack, outermost first.
    Q_INVOKABLE QStringList currentPages() const;
    Q_INVOKABLE QString pageKey(int depth) const;

    // The object bound to `type` by the nearest active module of the current path (the root
    // module's binds are seen everywhere). Singletons stay owned by their module; factory
    // instances are parented to `owner` when given. nullptr when nothing binds the type.
    Q_INVOKABLE QObject* lookup(const QString& type, QObject* owner = nullptr);
    template <typename T>
    T* get(QObject* owner = nullptr) {
        return qobject_cast<T*>(
            lookup(QString::fromLatin1(T::staticMetaObject.className()), owner));
    }

    // Whether a module's singletons exist now (for tests and diagnostics).
    bool isModuleActive(const QString& moduleName) const;

    // Resolves a path against the route table; throws std::invalid_argument for an unknown path.
    ResolvedRoute resolve(const QString& path);

    static QString normalize(const QString& path);

    // QML source of each page name.
    void setPageSources(QHash<QString, QUrl> sources) { _pageSources = std::move(sources); }
    Q_INVOKABLE QUrl pageSource(int depth) const;

    // The process's router, for QML (set once by start-up).
    static void setInstance(Router* router);
    static Router* instance();
    static Router* create(QQmlEngine*, QJSEngine*);

signals:
    void navigated();

private:
    struct ModuleInstance;
    ModuleInstance* instanceOf(const ModuleDef* def);
    void setStack(QStringList stack);
    void releaseInactiveModules();
    QObject* lookupIn(const std::vector<std::shared_ptr<const ModuleDef>>& chain,
                      const QString& type, QObject* owner);

    std::shared_ptr<const ModuleDef> _root;
    QStringList _stack;
    std::vector<ResolvedRoute> _resolved;  // parallel to _stack
    std::vector<std::unique_ptr<ModuleInstance>> _instances;
    QStringList _creating;  // types under construction, to report dependency cycles
    QHash<QString, QUrl> _pageSources;
};

// One entry of the side menu.
struct MenuRouteItem {
    QString title;
    QString icon;  // an icon name the side menu knows how to draw
    QString path;  // "/home", ...
    std::shared_ptr<const ModuleDef> module;
};

// The process-wide menu of the main window: its entries in order, the routes they give (each
// entry's path served by its module) and their modules.
class MenuRoute {
public:
    static const MenuRoute& menu();

    const QList<MenuRouteItem>& items() const { return _items; }
    std::vector<RouteDef> routes() const;
    std::vector<std::shared_ptr<const ModuleDef>> moduleList() const;

private:
    MenuRoute();
    QList<MenuRouteItem> _items;
};

// The side menu's entries for QML: title, icon and path of each, in menu order.
class MainMenu : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QVariantList items READ items CONSTANT)

public:
    explicit MainMenu(QObject* parent = nullptr) : QObject(parent) {}
    QVariantList items() const;
};
