#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>
#include <memory>
#include <vector>

// Cancels its listener when destroyed or when cancel() is called.
class BroadcastSubscription {
public:
    BroadcastSubscription() = default;
    explicit BroadcastSubscription(std::function<void()> cancel)
        : m_cancel(std::move(cancel))
    {
    }
    BroadcastSubscription(BroadcastSubscription &&other) noexcept
        : m_cancel(std::exchange(other.m_cancel, nullptr))
    {
    }
    BroadcastSubscription &operator=(BroadcastSubscription &&other) noexcept
    {
        if (this != &other) {
            cancel();
            m_cancel = std::exchange(other.m_cancel, nullptr);
        }
        return *this;
    }
    BroadcastSubscription(const BroadcastSubscription &) = delete;
    BroadcastSubscription &operator=(const BroadcastSubscription &) = delete;
    ~BroadcastSubscription() { cancel(); }

    void cancel()
    {
        if (auto cancel = std::exchange(m_cancel, nullptr))
            cancel();
    }

private:
    std::function<void()> m_cancel;
};

enum class BroadcastDelivery {
    // Listeners run inside publish(), before it returns.
    synchronous,
    // Listeners run on the event loop after publish() has returned, in order.
    queued,
};

// A stream of values with any number of listeners. A listener added while a
// value is being delivered does not see that value; a listener cancelled
// before a queued value reaches it does not see it either.
template<typename T>
class Broadcast {
public:
    explicit Broadcast(BroadcastDelivery delivery = BroadcastDelivery::synchronous)
        : m_delivery(delivery)
    {
    }
    Broadcast(const Broadcast &) = delete;
    Broadcast &operator=(const Broadcast &) = delete;
    ~Broadcast() { m_state->closed = true; }

    BroadcastDelivery delivery() const { return m_delivery; }
    bool hasListeners() const { return !m_state->listeners.empty(); }
    bool isClosed() const { return m_state->closed; }

    // Ends the stream for good: listeners are dropped, queued values are not
    // delivered, and later publish() and listen() calls do nothing.
    void close()
    {
        m_state->closed = true;
        m_state->listeners.clear();
    }

    [[nodiscard]] BroadcastSubscription listen(std::function<void(const T &)> listener)
    {
        if (m_state->closed)
            return BroadcastSubscription();
        auto entry = std::make_shared<Listener>(Listener{std::move(listener), true});
        m_state->listeners.push_back(entry);
        std::weak_ptr<State> weakState = m_state;
        std::weak_ptr<Listener> weakEntry = entry;
        return BroadcastSubscription([weakState, weakEntry] {
            const auto state = weakState.lock();
            const auto entry = weakEntry.lock();
            if (!entry)
                return;
            entry->active = false;
            if (state)
                std::erase(state->listeners, entry);
        });
    }

    void publish(const T &value)
    {
        if (m_delivery == BroadcastDelivery::synchronous) {
            if (m_state->closed || m_state->listeners.empty())
                return;
            const auto targets = m_state->listeners;
            deliver(targets, value);
            return;
        }
        if (std::function<void()> later = delivery(value))
            QMetaObject::invokeMethod(m_context.get(), std::move(later), Qt::QueuedConnection);
    }

    // The delivery that a queued publish() posts, for an owner that runs the
    // deliveries of several streams itself, in one order: it reaches the
    // listeners of this moment that are still listening when it runs, and
    // nothing once the stream is closed or gone. Empty when nobody listens.
    [[nodiscard]] std::function<void()> delivery(T value) const
    {
        if (m_state->closed || m_state->listeners.empty())
            return {};
        std::weak_ptr<State> weakState = m_state;
        return [weakState, targets = m_state->listeners, value = std::move(value)] {
            const auto state = weakState.lock();
            if (!state || state->closed)
                return;
            deliver(targets, value);
        };
    }

private:
    struct Listener {
        std::function<void(const T &)> callback;
        bool active;
    };
    struct State {
        std::vector<std::shared_ptr<Listener>> listeners;
        bool closed = false;
    };

    static void deliver(const std::vector<std::shared_ptr<Listener>> &targets, const T &value)
    {
        for (const auto &target : targets) {
            if (target->active)
                target->callback(value);
        }
    }

    BroadcastDelivery m_delivery;
    std::shared_ptr<State> m_state = std::make_shared<State>();
    // Queued values are posted to this object, so they die with the stream.
    std::unique_ptr<QObject> m_context = std::make_unique<QObject>();
};
