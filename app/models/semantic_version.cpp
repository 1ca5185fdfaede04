/*
 * Offers a lenient comparison and a strict format check for dotted versions. The comparison
 * accepts any text and reads what it cannot parse as 0, so a caller that needs a well-formed
 * version has to ask matchesVersionPattern() separately.
 */
#include "models/semantic_version.h"

#include <QtCore/QStringList>

#include <array>

namespace {

std::array<qint64, 3> versionParts(const QString &text)
{
    std::array<qint64, 3> parts{0, 0, 0};
    const QStringList pieces = text.trimmed().split(QLatin1Char('.'));
    // Pieces past the third are ignored and missing ones keep their 0. "1.x.3" reads as 1, 0, 3,
    // and "v2.1" as 0, 1, 0.
    for (qsizetype i = 0; i < qsizetype(parts.size()) && i < pieces.size(); ++i) {
        bool ok = false;
        const qint64 value = pieces.at(i).toLongLong(&ok, 10);
        parts[size_t(i)] = ok ? value : 0;
    }
    return parts;
}

bool isAsciiDigits(QStringView text)
{
    // Needed because splitting "1..3" also gives three groups, the middle one empty.
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

} // namespace

int compareSemanticVersions(const QString &a, const QString &b)
{
    const auto left = versionParts(a);
    const auto right = versionParts(b);
    for (size_t i = 0; i < left.size(); ++i) {
        if (left[i] != right[i])
            return left[i] < right[i] ? -1 : 1;
    }
    return 0;
}

bool matchesVersionPattern(const QString &text)
{
    // Written out rather than as a regular expression: "\d" would also take
    // non-ASCII digits and "$" would accept a trailing newline.
    const QList<QStringView> groups = QStringView(text).split(QLatin1Char('.'));
    if (groups.size() != 3)
        return false;
    for (const QStringView group : groups) {
        if (!isAsciiDigits(group))
            return false;
    }
    return true;
}
