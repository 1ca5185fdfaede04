#pragma once

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <optional>

// A map of texts that remembers the order in which its keys were first
// inserted: the kernel adapter walks some of its tables in that order and
// drops the oldest entries of others. Replacing a value keeps the key's
// place. Meant for small tables; removal is linear.
template<typename V>
class OrderedMap {
public:
    bool contains(const QString &key) const { return m_values.contains(key); }
    qsizetype size() const { return m_values.size(); }
    bool isEmpty() const { return m_values.isEmpty(); }

    // Null when absent; valid until the map changes.
    const V *find(const QString &key) const
    {
        const auto it = m_values.constFind(key);
        return it == m_values.cend() ? nullptr : &it.value();
    }
    V *find(const QString &key)
    {
        const auto it = m_values.find(key);
        return it == m_values.end() ? nullptr : &it.value();
    }
    V value(const QString &key, const V &fallback = V()) const { return m_values.value(key, fallback); }

    void insert(const QString &key, V value)
    {
        if (!m_values.contains(key))
            m_order.push_back(key);
        m_values.insert(key, std::move(value));
    }

    std::optional<V> take(const QString &key)
    {
        const auto it = m_values.find(key);
        if (it == m_values.end())
            return std::nullopt;
        V value = std::move(it.value());
        m_values.erase(it);
        m_order.removeOne(key);
        return value;
    }
    bool remove(const QString &key) { return take(key).has_value(); }

    // Removes the oldest entry; false when the map is empty.
    bool removeOldest()
    {
        if (m_order.isEmpty())
            return false;
        m_values.remove(m_order.takeFirst());
        return true;
    }

    void clear()
    {
        m_values.clear();
        m_order.clear();
    }

    // Keys in insertion order.
    const QList<QString> &keys() const { return m_order; }
    // Entries in insertion order, as a copy that survives changes to the map.
    QList<std::pair<QString, V>> entries() const
    {
        QList<std::pair<QString, V>> result;
        result.reserve(m_order.size());
        for (const QString &key : m_order)
            result.push_back({key, m_values.value(key)});
        return result;
    }

private:
    QHash<QString, V> m_values;
    QList<QString> m_order;
};
