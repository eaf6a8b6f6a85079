// The list model every list on screen builds on (proxy rows, connection rows, log lines, profile
// cards, menu entries): rows with a unique key and named roles, changed in place (insert,
// remove, change by key) and synchronised from a new snapshot in one pass, so views keep their
// scroll position and delegates and only the rows that changed are redrawn.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QVariant>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

// What QML sees of every keyed list: its row count.
class KeyedListModelBase : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    explicit KeyedListModelBase(QObject* parent = nullptr);
    int count() const { return rowCount(); }

signals:
    void countChanged();
};

// `Row` is a plain record; `keyOf` gives its key, unique within the list. Roles are numbered from
// Qt::UserRole in the order given.
template <typename Row, typename Key = QString>
class KeyedListModel : public KeyedListModelBase {
public:
    struct Role {
        QByteArray name;
        std::function<QVariant(const Row&)> value;
    };

    KeyedListModel(std::vector<Role> roles, std::function<Key(const Row&)> keyOf,
                   QObject* parent = nullptr)
        : KeyedListModelBase(parent), _roles(std::move(roles)), _keyOf(std::move(keyOf)) {}

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(_rows.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        const int r = role - Qt::UserRole;
        if (!checkIndex(index,
                        CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid) ||
            r < 0 || r >= static_cast<int>(_roles.size())) {
            return {};
        }
        return _roles[r].value(_rows[index.row()]);
    }

    QHash<int, QByteArray> roleNames() const override {
        QHash<int, QByteArray> names;
        for (int i = 0; i < static_cast<int>(_roles.size()); ++i) {
            names.insert(Qt::UserRole + i, _roles[i].name);
        }
        return names;
    }

    // The role number of `name`, -1 when there is none.
    int role(const QByteArray& name) const {
        for (int i = 0; i < static_cast<int>(_roles.size()); ++i) {
            if (_roles[i].name == name) {
                return Qt::UserRole + i;
            }
        }
        return -1;
    }

    const QList<Row>& rows() const { return _rows; }
    int indexOf(const Key& key) const { return _index.value(key, -1); }
    const Row* find(const Key& key) const {
        const int row = indexOf(key);
        return row < 0 ? nullptr : &_rows[row];
    }

    // Inserts `row` at `position` (the end when out of range). Throws std::invalid_argument when
    // its key is in the list already: a key names one row.
    void insert(Row row, int position = -1) {
        const Key key = _keyOf(row);
        if (_index.contains(key)) {
            throw std::invalid_argument("a row with this key is in the list already");
        }
        if (position < 0 || position > rowCount()) {
            position = rowCount();
        }
        beginInsertRows({}, position, position);
        _rows.insert(position, std::move(row));
        reindexFrom(position);
        endInsertRows();
    }

    // Removes the row of `key`; false when there is none.
    bool remove(const Key& key) {
        const int row = indexOf(key);
        if (row < 0) {
            return false;
        }
        beginRemoveRows({}, row, row);
        _rows.removeAt(row);
        _index.remove(key);
        reindexFrom(row);
        endRemoveRows();
        return true;
    }

    // Replaces the row with the key of `row`; only roles whose value differs are reported.
    // False when no row has that key.
    bool change(Row row) {
        const int index = indexOf(_keyOf(row));
        if (index < 0) {
            return false;
        }
        assignAt(index, std::move(row));
        return true;
    }

    // Makes the list equal to `snapshot` (later rows with a key seen before are dropped). Rows
    // are matched by key: rows whose key left are removed, new keys inserted where the snapshot
    // has them, kept rows changed in place, and a changed order of kept rows is one layout
    // change. Rows are matched through a hash of keys, never by searching the old list.
    void sync(QList<Row> snapshot) {
        dropDuplicateKeys(snapshot);
        QHash<Key, int> wanted;
        wanted.reserve(snapshot.size());
        for (int i = 0; i < snapshot.size(); ++i) {
            wanted.insert(_keyOf(snapshot[i]), i);
        }
        removeRowsNotIn(wanted);
        reorderKeptRows(wanted);
        insertAndChange(std::move(snapshot));
    }

    // Empties the list.
    void clear() {
        if (_rows.isEmpty()) {
            return;
        }
        beginResetModel();
        _rows.clear();
        _index.clear();
        endResetModel();
    }

private:
    void reindexFrom(int first) {
        for (int i = first; i < _rows.size(); ++i) {
            _index.insert(_keyOf(_rows[i]), i);
        }
    }

    void assignAt(int index, Row row) {
        QList<int> changed;
        for (int i = 0; i < static_cast<int>(_roles.size()); ++i) {
            if (_roles[i].value(_rows[index]) != _roles[i].value(row)) {
                changed.append(Qt::UserRole + i);
            }
        }
        _rows[index] = std::move(row);
        if (!changed.isEmpty()) {
            const QModelIndex at = this->index(index);
            emit dataChanged(at, at, changed);
        }
    }

    void dropDuplicateKeys(QList<Row>& snapshot) const {
        QHash<Key, bool> seen;
        seen.reserve(snapshot.size());
        snapshot.removeIf([&](const Row& row) {
            bool& known = seen[_keyOf(row)];
            return std::exchange(known, true);
        });
    }

    // From the end, one signal per run of consecutive rows that leave.
    void removeRowsNotIn(const QHash<Key, int>& wanted) {
        int row = rowCount() - 1;
        while (row >= 0) {
            if (wanted.contains(_keyOf(_rows[row]))) {
                --row;
                continue;
            }
            const int last = row;
            while (row > 0 && !wanted.contains(_keyOf(_rows[row - 1]))) {
                --row;
            }
            beginRemoveRows({}, row, last);
            _rows.remove(row, last - row + 1);
            endRemoveRows();
            --row;
        }
        _index.clear();
        reindexFrom(0);
    }

    // The rows left are all wanted; when their order is not the snapshot's, one layout change
    // puts them in it and moves the persistent indexes (selection, current item) along.
    void reorderKeptRows(const QHash<Key, int>& wanted) {
        bool ordered = true;
        for (int i = 1; i < _rows.size() && ordered; ++i) {
            ordered = wanted.value(_keyOf(_rows[i - 1])) < wanted.value(_keyOf(_rows[i]));
        }
        if (ordered) {
            return;
        }
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        const QModelIndexList persistent = persistentIndexList();
        QList<Key> persistentKeys;
        for (const QModelIndex& index : persistent) {
            persistentKeys.append(_keyOf(_rows[index.row()]));
        }
        std::stable_sort(_rows.begin(), _rows.end(), [&](const Row& a, const Row& b) {
            return wanted.value(_keyOf(a)) < wanted.value(_keyOf(b));
        });
        _index.clear();
        reindexFrom(0);
        QModelIndexList moved;
        for (const Key& key : persistentKeys) {
            moved.append(index(indexOf(key)));
        }
        changePersistentIndexList(persistent, moved);
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }

    // Kept rows are now in snapshot order: walk both lists once, inserting each run of new keys
    // at its place and changing kept rows in place.
    void insertAndChange(QList<Row> snapshot) {
        int i = 0;
        while (i < snapshot.size()) {
            if (i < _rows.size() && _keyOf(_rows[i]) == _keyOf(snapshot[i])) {
                assignAt(i, std::move(snapshot[i]));
                ++i;
                continue;
            }
            // snapshot[i] is new: every kept key is at its snapshot position or later.
            int last = i;
            while (last + 1 < snapshot.size() && !_index.contains(_keyOf(snapshot[last + 1]))) {
                ++last;
            }
            beginInsertRows({}, i, last);
            for (int j = i; j <= last; ++j) {
                _index.insert(_keyOf(snapshot[j]), -1);  // positions are fixed once at the end
                _rows.insert(j, std::move(snapshot[j]));
            }
            endInsertRows();
            i = last + 1;
        }
        reindexFrom(0);
    }

    std::vector<Role> _roles;
    std::function<Key(const Row&)> _keyOf;
    QList<Row> _rows;
    QHash<Key, int> _index;  // key -> row
};
