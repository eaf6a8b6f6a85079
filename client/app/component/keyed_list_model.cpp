#include "app/component/keyed_list_model.h"

KeyedListModelBase::KeyedListModelBase(QObject* parent) : QAbstractListModel(parent) {
    // Every way the row count changes goes through one of these.
    connect(this, &QAbstractItemModel::rowsInserted, this, &KeyedListModelBase::countChanged);
    connect(this, &QAbstractItemModel::rowsRemoved, this, &KeyedListModelBase::countChanged);
    connect(this, &QAbstractItemModel::modelReset, this, &KeyedListModelBase::countChanged);
}
