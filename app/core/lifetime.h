#pragma once

#include <memory>
#include <utility>

// Tells a coroutine, after it resumes, whether the object that started it
// still exists. The owner holds a Lifetime member; the coroutine takes a
// token before its first co_await and checks it after every one.
class LifetimeToken {
public:
    LifetimeToken() = default;
    explicit LifetimeToken(std::weak_ptr<const int> alive)
        : m_alive(std::move(alive))
    {
    }
    explicit operator bool() const { return !m_alive.expired(); }

private:
    std::weak_ptr<const int> m_alive;
};

class Lifetime {
public:
    Lifetime() = default;
    Lifetime(const Lifetime &) = delete;
    Lifetime &operator=(const Lifetime &) = delete;
    LifetimeToken token() const { return LifetimeToken(m_alive); }

private:
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
};
