#pragma once

#include <QtCore/QString>

#include <functional>

class QUrl;

// The one rule for links leaving the application: only http, https and
// mailto go to the system's URL launcher.
bool isExternalLinkAllowed(const QUrl &url);

// Ignores a blank target, one that does not parse and one of any other
// scheme; otherwise hands the parsed URL to the launcher. Returns whether the
// launcher was asked.
bool launchExternalLink(const QString &target, const std::function<void(const QUrl &)> &launcher);
