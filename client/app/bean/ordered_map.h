// A map that keeps the order in which keys were inserted, as the core's listings arrive.
// Lookups go through a hash index, so large listings stay cheap to query.
#pragma once

#include <QHash>
#include <QString>

#include <utility>
#include <vector>

template <class T>
class OrderedMap {
public:
    using Entry = std::pair<QString, T>;

    // Adds `key` at the end, or replaces the value of an existing key in its place.
    void insert(const QString& key, T value) {
        if (auto it = _index.constFind(key); it != _index.constEnd()) {
            _entries[*it].second = std::move(value);
            return;
        }
        _index.insert(key, static_cast<qsizetype>(_entries.size()));
        _entries.emplace_back(key, std::move(value));
    }

    const T* find(const QString& key) const {
        auto it = _index.constFind(key);
        return it == _index.constEnd() ? nullptr : &_entries[*it].second;
    }
    T* find(const QString& key) {
        auto it = _index.constFind(key);
        return it == _index.constEnd() ? nullptr : &_entries[*it].second;
    }
    bool contains(const QString& key) const { return _index.contains(key); }

    qsizetype size() const { return static_cast<qsizetype>(_entries.size()); }
    bool isEmpty() const { return _entries.empty(); }
    void reserve(qsizetype n) {
        _entries.reserve(static_cast<size_t>(n));
        _index.reserve(n);
    }

    QList<QString> keys() const {
        QList<QString> out;
        out.reserve(size());
        for (const auto& entry : _entries)
            out.append(entry.first);
        return out;
    }

    auto begin() const { return _entries.begin(); }
    auto end() const { return _entries.end(); }

    friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
        return a._entries == b._entries;
    }

private:
    std::vector<Entry> _entries;
    QHash<QString, qsizetype> _index;
};
