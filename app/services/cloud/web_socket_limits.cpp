/*
 * Caps what a cloud WebSocket accepts and words the reason when that cap closed it.
 */
#include "services/cloud/web_socket_limits.h"

#include <QtWebSockets/QWebSocket>

void limitIncomingMessages(QWebSocket &socket)
{
    socket.setMaxAllowedIncomingMessageSize(quint64(kCloudWebSocketMessageLimit));
    socket.setMaxAllowedIncomingFrameSize(quint64(kCloudWebSocketMessageLimit));
}

QString oversizedMessageReason(const QWebSocket &socket)
{
    if (socket.closeCode() != QWebSocketProtocol::CloseCodeTooMuchData)
        return {};
    // The limit is 16 shifted left by 20 bits, so the text reads "a message over 16777216 bytes
    // closed the link".
    QString reason = QStringLiteral("a message over %1 bytes closed the link").arg(kCloudWebSocketMessageLimit);
    if (!socket.closeReason().isEmpty())
        reason += QStringLiteral(" (") + socket.closeReason() + QLatin1Char(')');
    return reason;
}
