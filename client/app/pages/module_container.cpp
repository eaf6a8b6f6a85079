/*
 * Resolves types by class name along a chain of modules, from the innermost to the root, and keeps
 * a record of singletons for the modules in use. Lookups reach a record through instanceOf(),
 * which appends it at first use, so _instances is ordered by first use and teardown runs it
 * backwards. Navigation replaces the chain with setScope(), which also drops the records of
 * modules that are no longer needed.
 */
#include "app/pages/module_container.h"

#include <QQmlEngine>
#include <QSet>

#include <algorithm>
#include <stdexcept>

namespace {

// The engine property that carries its container (a plain pointer: the container outlives the
// engines it is attached to).
constexpr char kEngineProperty[] = "orvaneModuleContainer";

}  // namespace

// The hash answers lookups and the vector fixes the order of deletion. A singleton must be entered
// in both, or it would be found but never deleted.
struct ModuleContainer::ModuleInstance {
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

// The scope starts as the root alone, so lookups work before navigation first sets one. It is
// initialised from _root, which therefore has to stay declared before _scope.
ModuleContainer::ModuleContainer(std::shared_ptr<const ModuleDef> root, QObject* parent)
    : QObject(parent), _root(std::move(root)), _scope{_root} {}

ModuleContainer::~ModuleContainer() {
    // Module singletons first (innermost modules were created last), the root module last.
    while (!_instances.empty()) {
        // Popping one by one fixes the order, which the vector's own destructor leaves
        // unspecified.
        _instances.pop_back();
    }
}

// The name compared is that of the object's runtime class, so an instance of a subclass does not
// match a bind for its base. Both checks come before the object is touched, so after a throw it
// still belongs to the caller.
void ModuleContainer::provide(QObject* object) {
    const QString type = QString::fromLatin1(object->metaObject()->className());
    const auto& binds = _root->binds;
    const bool bound = std::any_of(binds.begin(), binds.end(), [&](const Bind& b) {
        return b.type == type && b.kind == BindKind::Singleton;
    });
    if (!bound) {
        throw std::logic_error("the root module binds no singleton " + type.toStdString());
    }
    ModuleInstance* instance = instanceOf(_root.get());
    if (instance->singletons.contains(type)) {
        throw std::logic_error(type.toStdString() + " exists already");
    }
    // A parent left in place would delete the object as well, while the container still holds it.
    object->setParent(nullptr);
    instance->singletons.insert(type, object);
    instance->creationOrder.push_back(object);
}

void ModuleContainer::createRootSingletons() {
    for (const Bind& bind : _root->binds) {
        if (bind.kind == BindKind::Singleton) {
            // The one-module chain pins the search to the root whatever the scope is. Singletons
            // handed in earlier, or already made as a dependency of another, are simply found
            // again.
            lookupIn({_root}, bind.type, nullptr);
        }
    }
}

ModuleContainer::ModuleInstance* ModuleContainer::instanceOf(const ModuleDef* def) {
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

void ModuleContainer::setScope(ModuleChain scope, const std::vector<const ModuleDef*>& needed) {
    _scope = std::move(scope);
    QSet<const ModuleDef*> active{_root.get()};
    for (const ModuleDef* module : needed) {
        active.insert(module);
    }
    // erase() returns the position after the removed record, so the next decrement lands on the
    // one before it. With A, B, C and only B unneeded, C is kept, B is erased, and the walk goes
    // on to A.
    for (auto it = _instances.end(); it != _instances.begin();) {
        --it;
        if (!active.contains((*it)->def)) {
            it = _instances.erase(it);
        }
    }
}

bool ModuleContainer::isModuleActive(const QString& moduleName) const {
    return std::any_of(_instances.begin(), _instances.end(),
                       [&](const auto& instance) { return instance->def->name == moduleName; });
}

QObject* ModuleContainer::lookup(const QString& type, QObject* owner) {
    return lookupIn(_scope, type, owner);
}

QObject* ModuleContainer::lookupIn(const ModuleChain& chain, const QString& type, QObject* owner) {
    for (auto module = chain.rbegin(); module != chain.rend(); ++module) {
        const auto& binds = (*module)->binds;
        auto bind =
            std::find_if(binds.begin(), binds.end(), [&](const Bind& b) { return b.type == type; });
        if (bind == binds.end()) {
            continue;
        }
        if (bind->kind == BindKind::Factory) {
            // The creator's own lookups start from the current scope, not from the module that
            // holds this bind.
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
        // If A needs B and B needs A, the list holds A and B when A is asked for again, and that
        // lookup throws instead of recursing without end.
        _creating.append(type);
        QObject* object = nullptr;
        try {
            object = bind->create(*this);
        } catch (...) {
            // A name left behind by a failed creation would make the next lookup of the type look
            // like a cycle.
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

void ModuleContainer::attachTo(QQmlEngine& engine) {
    engine.setProperty(kEngineProperty, QVariant::fromValue<QObject*>(this));
}

ModuleContainer* ModuleContainer::of(const QQmlEngine* engine) {
    if (!engine) {
        return nullptr;
    }
    // An engine without the property yields an invalid variant, which converts to a null pointer,
    // and qobject_cast passes null through.
    return qobject_cast<ModuleContainer*>(engine->property(kEngineProperty).value<QObject*>());
}

void ModuleContainer::keepOwnership(QObject* object, const char* type) {
    if (!object) {
        qWarning("No %s for QML: its engine has no module container that binds it", type);
        return;
    }
    // Without this the QML engine could take the object for its own and delete it while the
    // container still holds it.
    QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
}

void ModuleContainer::missing(const QString& type) {
    throw std::logic_error("the module container binds no " + type.toStdString());
}
