#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QtGlobal>

#include <optional>

// The uid of the socket listening on the port for loopback connections, read
// from the text of /proc/net/tcp or /proc/net/tcp6: a listener on
// 127.0.0.1, on the wildcard address, or (tcp6) on :: or ::ffff:127.0.0.1.
// None when the table has no such listener; malformed lines are skipped.
std::optional<uint> loopbackListenerUid(const QByteArray &table, quint16 port);
