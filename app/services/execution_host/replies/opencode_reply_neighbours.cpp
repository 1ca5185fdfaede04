#include "services/execution_host/replies/opencode_reply_neighbours.h"

QString aiModelRouteName(AiModelRoute route)
{
    return route == AiModelRoute::deviceApi ? QStringLiteral("deviceApi") : QStringLiteral("kelvraCloud");
}

QString openCodeModelForRoute(const QString &model, AiModelRoute route)
{
    if (route != AiModelRoute::deviceApi || model.trimmed().isEmpty() || model.contains(u'/'))
        return model;
    return QStringLiteral("anthropic/") + model.trimmed();
}
