/*
 * Gives a model route its name and a bare model id its provider prefix.
 */
#include "services/execution_host/replies/opencode_reply_neighbours.h"

QString aiModelRouteName(AiModelRoute route)
{
    return route == AiModelRoute::deviceApi ? QStringLiteral("deviceApi") : QStringLiteral("kelvraCloud");
}

QString openCodeModelForRoute(const QString &model, AiModelRoute route)
{
    // Blank or already prefixed models return unchanged; " m1 " on deviceApi becomes
    // "anthropic/m1".
    if (model.trimmed().isEmpty() || model.contains(u'/'))
        return model;
    // The server knows each route's models under its own provider.
    return (route == AiModelRoute::deviceApi ? QStringLiteral("anthropic/") : QStringLiteral("kelvra/"))
           + model.trimmed();
}
