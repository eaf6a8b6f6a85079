#include "app/pages/router.h"

#include <QQmlEngine>
#include <QSet>

#include <algorithm>
#include <stdexcept>

struct Router::ModuleInstance {
    const ModuleDef* def = nullptr;
    QHash<QString, QObject*> singletons;
    std::vector<QObject*> creationOrder;

    ~ModuleInstance() {
        // Later singletons may hold on to earlier ones: release in reverse order.
        for (auto it = creationOrder.rbegin(); it != creationOrder.rend(); ++it) {
            delete *it;
        }
    }
};

namespace {

Router* g_router = nullptr;

QString join(const QString& prefix, const QString& path) {
    if (prefix.isEmpty() || prefix == QLatin1String("/")) {
        return Router::normalize(path);
    }
    if (path == QLatin1String("/") || path.isEmpty()) {
        return Router::normalize(prefix);
    }
    return Router::normalize(prefix + path);
}

bool isUnder(const QString& target, const QString& mount) {
    return mount == QLatin1String("/") || target == mount ||
           target.startsWith(mount + QLatin1Char('/'));
}

bool matchRoutes(Router& router, const std::vector<RouteDef>& routes, const QString& prefix,
                 const QString& target, ResolvedRoute& out) {
    for (const RouteDef& route : routes) {
        const QString full = join(prefix, route.path);
        if (route.module) {
            if (!isUnder(target, full)) {
                continue;
            }
            out.modules.push_back(route.module);
            if (matchRoutes(router, route.module->routes, full, target, out)) {
                return true;
            }
            out.modules.pop_back();
            continue;
        }
        if (target != full && !isUnder(target, full)) {
            continue;
        }
        out.pages.append(route.page);
        out.pageKeys.append(route.key ? route.key(router) : route.page);
        if (target == full || matchRoutes(router, route.children, full, target, out)) {
            return true;
        }
        out.pages.removeLast();
        out.pageKeys.removeLast();
    }
    return false;
}

}  // namespace

Router::Router(std::shared_ptr<const ModuleDef> root, QObject* parent)
    : QObject(parent), _root(std::move(root)) {}

Router::~Router() {
    // Module singletons first (innermost modules were created last), the root module last.
    while (!_instances.empty()) {
        _instances.pop_back();
    }
}

QString Router::normalize(const QString& path) {
    QString p = path.trimmed();
    if (!p.startsWith(QLatin1Char('/'))) {
        p.prepend(QLatin1Char('/'));
    }
    while (p.contains(QLatin1String("//"))) {
        p.replace(QLatin1String("//"), QLatin1String("/"));
    }
    while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) {
        p.chop(1);
    }
    return p;
}

void Router::start(const QString& initialPath) {
    for (const Bind& bind : _root->binds) {
        if (bind.kind == BindKind::Singleton) {
            lookupIn({_root}, bind.type, nullptr);
        }
    }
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
    out.modules.push_back(_root);
    if (!matchRoutes(*this, _root->routes, QStringLiteral("/"), out.path, out)) {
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
    releaseInactiveModules();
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

Router::ModuleInstance* Router::instanceOf(const ModuleDef* def) {
    for (auto& instance : _instances) {
        if (instance->def == def) {
            return instance.get();
        }
    }
    auto instance = std::make_unique<ModuleInstance>();
    instance->def = def;
    _instances.push_back(std::move(instance));
    return _instances.back().get();
}

void Router::releaseInactiveModules() {
    QSet<const ModuleDef*> active{_root.get()};
    for (const ResolvedRoute& route : _resolved) {
        for (const auto& module : route.modules) {
            active.insert(module.get());
        }
    }
    // Release from the newest instance backwards, so dependants go before what they use.
    for (auto it = _instances.end(); it != _instances.begin();) {
        --it;
        if (!active.contains((*it)->def)) {
            it = _instances.erase(it);
        }
    }
}

bool Router::isModuleActive(const QString& moduleName) const {
    return std::any_of(_instances.begin(), _instances.end(),
                       [&](const auto& instance) { return instance->def->name == moduleName; });
}

QObject* Router::lookup(const QString& type, QObject* owner) {
    if (_resolved.empty()) {
        return lookupIn({_root}, type, owner);
    }
    return lookupIn(_resolved.back().modules, type, owner);
}

QObject* Router::lookupIn(const std::vector<std::shared_ptr<const ModuleDef>>& chain,
                          const QString& type, QObject* owner) {
    for (auto module = chain.rbegin(); module != chain.rend(); ++module) {
        const auto& binds = (*module)->binds;
        auto bind =
            std::find_if(binds.begin(), binds.end(), [&](const Bind& b) { return b.type == type; });
        if (bind == binds.end()) {
            continue;
        }
        if (bind->kind == BindKind::Factory) {
            QObject* object = bind->create(*this);
            if (object && owner) {
                object->setParent(owner);
            }
            return object;
        }
        ModuleInstance* instance = instanceOf(module->get());
        if (QObject* existing = instance->singletons.value(type)) {
            return existing;
        }
        if (_creating.contains(type)) {
            throw std::logic_error("dependency cycle while creating " + type.toStdString());
        }
        _creating.append(type);
        QObject* object = nullptr;
        try {
            object = bind->create(*this);
        } catch (...) {
            _creating.removeAll(type);
            throw;
        }
        _creating.removeAll(type);
        // The creator may have looked up other singletons of this module meanwhile.
        instance = instanceOf(module->get());
        instance->singletons.insert(type, object);
        instance->creationOrder.push_back(object);
        return object;
    }
    return nullptr;
}

QUrl Router::pageSource(int depth) const {
    if (_resolved.empty() || depth < 0 || depth >= _resolved.back().pages.size()) {
        return {};
    }
    return _pageSources.value(_resolved.back().pages.at(depth));
}

void Router::setInstance(Router* router) {
    g_router = router;
}

Router* Router::instance() {
    return g_router;
}

Router* Router::create(QQmlEngine*, QJSEngine*) {
    QQmlEngine::setObjectOwnership(g_router, QQmlEngine::CppOwnership);
    return g_router;
}
