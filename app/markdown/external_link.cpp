/*
 * Trims a link's text, parses it and hands it to the caller's launcher only if its scheme is on a
 * short list.
 */
#include "markdown/external_link.h"

#include <QtCore/QUrl>

bool isExternalLinkAllowed(const QUrl &url)
{
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto");
}

bool launchExternalLink(const QString &target, const std::function<void(const QUrl &)> &launcher)
{
    const QString trimmed = target.trimmed();
    if (trimmed.isEmpty() || !launcher)
        return false;
    // StrictMode leaves a malformed address invalid instead of repairing it, so the next check
    // turns it down.
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!isExternalLinkAllowed(url))
        return false;
    launcher(url);
    return true;
}
