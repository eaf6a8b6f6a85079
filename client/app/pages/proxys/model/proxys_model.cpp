/*
 * Applies a batch of optional values to the store, writing those that differ before one signal
 * names them, so observers see the whole batch in place.
 */
#include "app/pages/proxys/model/proxys_model.h"

namespace {

// Assigns `next` to `field` when given and different; reports whether it did.
template <class T>
bool assign(T& field, std::optional<T>& next) {
    if (!next || *next == field) {
        return false;
    }
    field = std::move(*next);
    return true;
}

}  // namespace

ProxysModelBase::ProxysModelBase(QObject* parent) : QObject(parent) {}

void ProxysModelBase::setState(ProxysModelChanges changes) {
    Fields fields;
    // An unset outer optional leaves the group alone; a set one that holds nothing clears it.
    if (assign(_global, changes.global)) {
        fields |= Global;
    }
    if (assign(_sortType, changes.sortType)) {
        fields |= Sort;
    }
    if (assign(_groups, changes.groups)) {
        fields |= Groups;
    }
    if (assign(_proxiesMap, changes.proxiesMap)) {
        fields |= ProxiesMap;
    }
    if (assign(_testing, changes.testing)) {
        fields |= Testing;
    }
    if (fields) {
        emit changed(fields);
    }
}
