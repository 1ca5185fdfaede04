#pragma once

#include "core/errors.h"

#include <QtCore/QString>

#include <exception>

class DevinAcpError;

// Why the Antigravity server could not be reached or refused a session: a
// kind ("auth", "tls", "region", "internal" or "network") and the detail it
// was read from. Its text is the user message of its kind, followed, when
// the detail is not blank, by the detail in full-width parentheses.
class AntigravityConnectionError : public AppError {
public:
    AntigravityConnectionError(QString kind, QString detail);

    const QString &kind() const noexcept { return m_kind; }
    const QString &detail() const noexcept { return m_detail; }

    // The user message of a kind; "network"'s for any unknown kind.
    static QString messageOf(const QString &kind);

    // The server wants the user signed in: code -32000, or "authentication
    // required" in the lower-cased message.
    static bool isAuthError(const DevinAcpError &error);
    // A failure worth one more try: a time-out, a socket or TLS failure, the
    // ACP errors -32603, -32002 and -32003, or a text that speaks of ssl,
    // tls, eof, socket or connection.
    static bool isRecoverable(const std::exception_ptr &failure);
    // The failure read as a connection error (one already is passes
    // unchanged), its kind chosen from the lower-cased detail.
    static AntigravityConnectionError from(const std::exception_ptr &failure);

private:
    QString m_kind;
    QString m_detail;
};
