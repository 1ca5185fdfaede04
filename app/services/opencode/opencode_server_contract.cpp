/*
 * Builds the server's command-line arguments and session routes; the abort and prompt routes
 * extend the plain session route, so ids are encoded in one place, and "a/b" gives
 * "/session/a%2Fb/abort".
 */
#include "services/opencode/opencode_server_contract.h"

#include <QtCore/QUrl>

namespace opencode_contract {

namespace {

// An id from outside is one path segment: "/", "?" and "#" cannot leave it.
QString openCodePathSegment(const QString &id)
{
    // Percent-encoding leaves only ASCII, so the Latin-1 conversion loses nothing.
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

} // namespace

QString hostnameArgument()
{
    return QStringLiteral("--hostname=") + QLatin1String(kHost);
}

QString portArgument(int port)
{
    return QStringLiteral("--port=") + QString::number(port);
}

QString sessionPath(const QString &sessionId)
{
    return QLatin1String(kSessionPath) + QLatin1Char('/') + openCodePathSegment(sessionId);
}

QString abortPath(const QString &sessionId)
{
    return sessionPath(sessionId) + QStringLiteral("/abort");
}

QString promptPath(const QString &sessionId)
{
    return sessionPath(sessionId) + QStringLiteral("/prompt_async");
}

} // namespace opencode_contract
