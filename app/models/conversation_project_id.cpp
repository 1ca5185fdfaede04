/*
 * Hashes the normalised name into an id, so equal names meet without a lookup.
 */
#include "models/conversation_project_id.h"

QString conversationProjectIdForName(const QString &name)
{
    const QString normalized = name.trimmed().toLower();
    if (normalized.isEmpty())
        return {};
    quint32 hash = 2166136261u;
    for (const QChar unit : normalized) {
        // XOR comes before the multiplication, which wraps at 32 bits; another order would change
        // the ids.
        hash ^= unit.unicode();
        hash *= 16777619u;
    }
    return QStringLiteral("project_%1").arg(hash, 8, 16, QLatin1Char('0'));
}
