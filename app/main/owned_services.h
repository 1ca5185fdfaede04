#pragma once

#include "core/lifetime.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// The services a composition root owns, in the order it made them. They go
// last made first: each after its own dispose (where it has one) when the
// root stops, at once when the root is destroyed without stopping, also when
// a constructor fails half-way through.
class OwnedServices {
public:
    struct Reports {
        // Told each service's name once it has been disposed and destroyed.
        std::function<void(const QString &service)> stopped = {};
        // A dispose that failed; the services made before it still go.
        std::function<void(const QString &service, std::exception_ptr failure)> failed = {};
    };

    explicit OwnedServices(Reports reports);
    ~OwnedServices();
    OwnedServices(const OwnedServices &) = delete;
    OwnedServices &operator=(const OwnedServices &) = delete;

    template<typename T>
    T *own(const char *name, std::unique_ptr<T> object, std::function<QCoro::Task<void>()> dispose = {})
    {
        T *raw = object.get();
        m_services.push_back(
            Service{QString::fromLatin1(name), std::shared_ptr<T>(std::move(object)), std::move(dispose)});
        return raw;
    }

    // The names in the order the services were made.
    QStringList names() const;
    // Disposes and destroys them one at a time, last made first, awaiting
    // each one's dispose.
    QCoro::Task<void> disposeAll();
    // Destroys them, last made first, without waiting for anything.
    void destroyAll();

private:
    struct Service {
        QString name;
        std::shared_ptr<void> object;
        std::function<QCoro::Task<void>()> dispose;
    };

    void destroyLast();

    Reports m_reports;
    std::vector<Service> m_services;
    // Ended first thing in the destructor, so that a disposeAll() resumed by
    // the teardown touches nothing.
    std::optional<Lifetime> m_lifetime{std::in_place};
};
