#pragma once

#include "core/broadcast.h"

#include <utility>

// A value whose listeners hear every change, synchronously. Setting the
// value it already holds tells nobody; after dispose() nobody is told again.
template<typename T>
class ValueNotifier {
public:
    explicit ValueNotifier(T initial = {})
        : m_value(std::move(initial))
    {
    }

    const T &value() const { return m_value; }
    void setValue(T value)
    {
        if (m_value == value)
            return;
        m_value = std::move(value);
        m_changes.publish(m_value);
    }

    [[nodiscard]] BroadcastSubscription listen(std::function<void(const T &)> listener)
    {
        return m_changes.listen(std::move(listener));
    }
    void dispose() { m_changes.close(); }

private:
    T m_value;
    Broadcast<T> m_changes;
};
