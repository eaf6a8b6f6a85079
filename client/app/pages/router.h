// Navigation: the stack of paths, their pages from the outermost frame inwards, and the page
// keys that decide when a page is rebuilt. Resolving a path tells the module container which
// modules the stack needs, so module lifetimes follow navigation. QML shows the pages of the
// current path (RouterView); C++ owns the table so navigation is testable without a window.
#pragma once

#include "app/pages/module_container.h"

#include <QtQml/qqmlregistration.h>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <vector>

class QQmlEngine;
class QJSEngine;

// One resolved path: the pages from the outermost frame inwards and the modules they need,
// root first.
struct ResolvedRoute {
    QString path;
    QStringList pages;
    QStringList pageKeys;
    ModuleChain modules;
};

class Router : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString currentPath READ currentPath NOTIFY navigated)
    Q_PROPERTY(QStringList stack READ stack NOTIFY navigated)
    Q_PROPERTY(bool canPop READ canPop NOTIFY navigated)

public:
    // Routes come from the container's root module; the container must outlive the router (it
    // is normally bound there, see routerBind()).
    explicit Router(ModuleContainer& container, QObject* parent = nullptr);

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

    // Resolves a path against the route table; throws std::invalid_argument for an unknown path.
    ResolvedRoute resolve(const QString& path);

    static QString normalize(const QString& path);

    // QML source of each page name.
    void setPageSources(QHash<QString, QUrl> sources) { _pageSources = std::move(sources); }
    Q_INVOKABLE QUrl pageSource(int depth) const;

    // QML's Router is the one bound in the engine's module container.
    static Router* create(QQmlEngine* engine, QJSEngine*);

signals:
    void navigated();

private:
    void setStack(QStringList stack);

    ModuleContainer& _container;
    QStringList _stack;
    std::vector<ResolvedRoute> _resolved;  // parallel to _stack
    QHash<QString, QUrl> _pageSources;
};

// The root module's bind of the router over its own container.
Bind routerBind();
