/*
 * Tears services down from the back of the list, either awaiting each dispose or at once, and
 * survives being destroyed while a dispose is still pending.
 */
#include "main/owned_services.h"

OwnedServices::OwnedServices(Reports reports)
    : m_reports(std::move(reports))
{
}

OwnedServices::~OwnedServices()
{
    m_lifetime.reset();
    destroyAll();
}

QStringList OwnedServices::names() const
{
    QStringList names;
    for (const Service &service : m_services)
        names << service.name;
    return names;
}

void OwnedServices::destroyLast()
{
    // Copied because pop_back() destroys the entry and its name. The list must not be empty.
    const QString name = m_services.back().name;
    m_services.pop_back();
    if (m_reports.stopped)
        m_reports.stopped(name);
}

void OwnedServices::destroyAll()
{
    while (!m_services.empty())
        destroyLast();
}

QCoro::Task<void> OwnedServices::disposeAll()
{
    const LifetimeToken alive = m_lifetime->token();
    while (!m_services.empty()) {
        const QString name = m_services.back().name;
        // A copy, so that the callable and its captures outlive the entry if the list is torn down
        // during the await.
        const std::function<QCoro::Task<void>()> dispose = m_services.back().dispose;
        if (dispose) {
            try {
                QCoro::Task<void> disposing = dispose();
                co_await disposing;
            } catch (...) {
                if (alive && m_reports.failed)
                    m_reports.failed(name, std::current_exception());
            }
            // The destructor has already emptied the list, so no member may be touched from here
            // on.
            if (!alive)
                co_return;
        }
        destroyLast();
    }
}
