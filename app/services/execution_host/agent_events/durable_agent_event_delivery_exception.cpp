/*
 * Builds the text of a failed delivery; the base copies the body before the member takes it over.
 */
#include "services/execution_host/agent_events/durable_agent_event_delivery_exception.h"

DurableAgentEventDeliveryException::DurableAgentEventDeliveryException(int statusCode, QString body)
    : HttpError(statusCode, QStringLiteral("Agent event delivery failed: ") + statusText(statusCode) + QStringLiteral(": ") + body)
    , m_body(std::move(body))
{
}
