/*
 * Turns paths into pages, page keys and modules, and keeps the stack of them that QML shows.
 * navigate, push, replace and pop each build a new list of paths and hand it to setStack, the one
 * place that changes the stack. There each path is resolved by a depth-first search of the route
 * table, then the container learns which modules are needed, and navigated is emitted last.
 */
#include "app/pages/router.h"

#include <QQmlEngine>

#include <algorithm>
#include <stdexcept>

namespace {

// A child path of "/" stands for its parent's own path: "/a" with "/" gives "/a", while "/a" with
// "/b" gives "/a/b".
QString join(const QString& prefix, const QString& path) {
    if (prefix.isEmpty() || prefix == QLatin1String("/")) {
        return Router::normalize(path);
    }
    if (path == QLatin1String("/") || path.isEmpty()) {
        return Router::normalize(prefix);
    }
    return Router::normalize(prefix + path);
}

// The added slash makes the match end at a whole segment, so "/ab" is not under "/a".
bool isUnder(const QString& target, const QString& mount) {
    return mount == QLatin1String("/") || target == mount ||
           target.startsWith(mount + QLatin1Char('/'));
}

// Tries routes in declaration order, and the first full match wins. Each branch adds its module or
// page to `out` before descending and takes it off again on failure, so a false return leaves
// `out` as it came in.
bool matchRoutes(ModuleContainer& container, const std::vector<RouteDef>& routes,
                 const QString& prefix, const QString& target, ResolvedRoute& out) {
    for (const RouteDef& route : routes) {
        const QString full = join(prefix, route.path);
        if (route.module) {
            if (!isUnder(target, full)) {
                continue;
            }
            out.modules.push_back(route.module);
            if (matchRoutes(container, route.module->routes, full, target, out)) {
                return true;
            }
            out.modules.pop_back();
            continue;
        }
        if (target != full && !isUnder(target, full)) {
            continue;
        }
        out.pages.append(route.page);
        // The key is computed before the branch is known to match, so a key function may also run
        // for a route that is then dropped.
        out.pageKeys.append(route.key ? route.key(container) : route.page);
        if (target == full || matchRoutes(container, route.children, full, target, out)) {
            return true;
        }
        out.pages.removeLast();
        out.pageKeys.removeLast();
    }
    return false;
}

}  // namespace

Router::Router(ModuleContainer& container, QObject* parent)
    : QObject(parent), _container(container) {}

QString Router::normalize(const QString& path) {
    QString p = path.trimmed();
    if (!p.startsWith(QLatin1Char('/'))) {
        p.prepend(QLatin1Char('/'));
    }
    // One pass is not enough: replacing in "///" leaves "//", which needs another round.
    while (p.contains(QLatin1String("//"))) {
        p.replace(QLatin1String("//"), QLatin1String("/"));
    }
    // The size check keeps the root path "/" from being chopped to nothing.
    while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) {
        p.chop(1);
    }
    return p;
}

void Router::start(const QString& initialPath) {
    _container.createRootSingletons();
    navigate(initialPath);
}

QString Router::currentPath() const {
    return _stack.isEmpty() ? QString() : _stack.last();
}

QStringList Router::stack() const {
    return _stack;
}

ResolvedRoute Router::resolve(const QString& path) {
    ResolvedRoute out;
    out.path = normalize(path);
    // matchRoutes adds only nested modules, so the root is put in first here.
    out.modules.push_back(_container.root());
    if (!matchRoutes(_container, _container.root()->routes, QStringLiteral("/"), out.path, out)) {
        throw std::invalid_argument("unknown route: " + path.toStdString());
    }
    return out;
}

void Router::navigate(const QString& path) {
    setStack({path});
}

void Router::push(const QString& path) {
    QStringList next = _stack;
    next.append(path);
    setStack(next);
}

void Router::replace(const QString& path) {
    QStringList next = _stack;
    if (!next.isEmpty()) {
        next.removeLast();
    }
    next.append(path);
    setStack(next);
}

void Router::pop() {
    // The last path stays, because setStack reads the top of the stack and needs at least one
    // entry.
    if (_stack.size() < 2) {
        return;
    }
    QStringList next = _stack;
    next.removeLast();
    setStack(next);
}

void Router::setStack(QStringList stack) {
    // Resolve everything first, so an unknown path leaves the navigation as it was.
    std::vector<ResolvedRoute> resolved;
    QStringList normalized;
    for (const QString& path : stack) {
        resolved.push_back(resolve(path));
        normalized.append(resolved.back().path);
    }
    _stack = normalized;
    _resolved = std::move(resolved);
    std::vector<const ModuleDef*> needed;
    for (const ResolvedRoute& route : _resolved) {
        for (const auto& module : route.modules) {
            // A module shared by several paths is listed once for each of them, the root among
            // them.
            needed.push_back(module.get());
        }
    }
    // The first argument is the chain of the top path, the second covers the whole stack, so
    // modules of covered pages still count as needed.
    _container.setScope(_resolved.back().modules, needed);
    emit navigated();
}

QStringList Router::currentPages() const {
    return _resolved.empty() ? QStringList() : _resolved.back().pages;
}

QString Router::pageKey(int depth) const {
    if (_resolved.empty() || depth < 0 || depth >= _resolved.back().pageKeys.size()) {
        return {};
    }
    return _resolved.back().pageKeys.at(depth);
}

QUrl Router::pageSource(int depth) const {
    if (_resolved.empty() || depth < 0 || depth >= _resolved.back().pages.size()) {
        return {};
    }
    return _pageSources.value(_resolved.back().pages.at(depth));
}

Router* Router::create(QQmlEngine* engine, QJSEngine*) {
    return ModuleContainer::resolve<Router>(engine);
}

Bind routerBind() {
    return singletonBind<Router>([](ModuleContainer& c) { return new Router(c); });
}
