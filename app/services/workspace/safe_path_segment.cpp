/*
 * Turns outside text into a single file or folder name, in a fixed order: trim, replace, collapse
 * dots, strip the tail, then test for device names.
 */
#include "services/workspace/safe_path_segment.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringView>

#include <algorithm>

namespace {

bool isWindowsDeviceNameForSegment(const QString &name)
{
    static const QRegularExpression device(QStringLiteral("^(con|prn|aux|nul|com[1-9]|lpt[1-9])(\\..*)?$"),
                                           QRegularExpression::CaseInsensitiveOption
                                               | QRegularExpression::DotMatchesEverythingOption);
    return device.match(name).hasMatch();
}

} // namespace

QString safePathSegment(const QString &text)
{
    QString safe = text.trimmed();
    if (safe.isEmpty())
        return safe;
    for (QChar &c : safe) {
        if (c.unicode() < 0x20 || QStringView(u"<>:\"/\\|?*").contains(c))
            c = QLatin1Char('_');
    }
    const bool dotsOnly = std::all_of(safe.cbegin(), safe.cend(), [](QChar c) { return c == QLatin1Char('.'); });
    if (dotsOnly)
        return QStringLiteral("_");
    // Dots and blanks can alternate, so one loop strips both: "a. ." ends as "a".
    while (!safe.isEmpty() && (safe.endsWith(QLatin1Char('.')) || safe.back().isSpace()))
        safe.chop(1);
    // "a ." and the like: nothing is left of the name but what Windows drops.
    if (safe.isEmpty())
        return QStringLiteral("_");
    // Must follow the stripping: "con ." does not match the pattern, but the "con" left of it does
    // and becomes "_con".
    if (isWindowsDeviceNameForSegment(safe))
        safe.prepend(QLatin1Char('_'));
    return safe;
}
