#pragma once

#include "core/errors.h"

#include <QtCore/QString>

// A worker receipt that the cloud answered outside 2xx. Its text is "Agent
// event delivery failed: HTTP <status>: <body>"; the queue decides from the
// status whether to try again.
class DurableAgentEventDeliveryException : public HttpError {
public:
    DurableAgentEventDeliveryException(int statusCode, QString body);

    const QString &body() const noexcept { return m_body; }

private:
    QString m_body;
};
