#pragma once

#include "core/serial_chain.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <type_traits>
#include <utility>

// One serial chain per key (a session, a file, a preference key). Keys with
// nothing pending take no memory.
template<typename Key = QString>
class KeyedSerialChain {
public:
    template<typename Operation>
    auto run(Key key, Operation operation) -> decltype(operation())
    {
        using Result = typename TaskValue<decltype(operation())>::type;
        auto chains = m_chains;
        auto it = chains->find(key);
        if (it == chains->end())
            it = chains->insert(key, std::make_shared<SerialChain>());
        const std::shared_ptr<SerialChain> chain = it.value();
        struct Forget {
            std::shared_ptr<QHash<Key, std::shared_ptr<SerialChain>>> chains;
            std::shared_ptr<SerialChain> chain;
            Key key;
            ~Forget()
            {
                const auto found = chains->find(key);
                if (found != chains->end() && found.value() == chain && chain->pending() == 0)
                    chains->erase(found);
            }
        };
        Forget forget{chains, chain, key};
        if constexpr (std::is_void_v<Result>)
            co_await chain->run(std::move(operation));
        else
            co_return co_await chain->run(std::move(operation));
    }

    int pending(const Key &key) const
    {
        const auto it = m_chains->constFind(key);
        return it == m_chains->cend() ? 0 : it.value()->pending();
    }
    int activeKeys() const { return int(m_chains->size()); }
    // The keys that have operations pending, for a caller that must wait
    // for all of them (run a no-op on each).
    QList<Key> keys() const { return m_chains->keys(); }

private:
    std::shared_ptr<QHash<Key, std::shared_ptr<SerialChain>>> m_chains =
        std::make_shared<QHash<Key, std::shared_ptr<SerialChain>>>();
};
