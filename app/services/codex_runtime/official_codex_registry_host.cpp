// Alone in its file: the build passes the host to this file only, so changing
// it rebuilds one small file, and the runtime source stays in a unity batch.
#include "services/codex_runtime/official_codex_runtime_source.h"

#ifndef TOVIRA_CODEX_REGISTRY_HOST
#define TOVIRA_CODEX_REGISTRY_HOST ""
#endif

QString OfficialCodexSourceSettings::defaultRegistryHost()
{
    return QStringLiteral(TOVIRA_CODEX_REGISTRY_HOST);
}
