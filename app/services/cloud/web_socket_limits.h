#pragma once

#include <QtCore/QString>
#include <QtCore/QtGlobal>

class QWebSocket;

// What a WebSocket of the cloud (the worker link, a session link) may bring
// in one message or one frame: the same as an answer of the cloud's routes.
// Nothing the cloud sends on these links comes near it.
inline constexpr qint64 kCloudWebSocketMessageLimit = qint64(16) << 20;

// Caps the socket's incoming messages and frames. One past either is never
// handed out: the socket closes itself with code 1009 once a frame's header
// or the message gathered so far passes the cap.
void limitIncomingMessages(QWebSocket &socket);

// Why the socket closed when it was for an incoming message or frame past
// its cap, for the owner's diagnostic; empty for any other close.
QString oversizedMessageReason(const QWebSocket &socket);
