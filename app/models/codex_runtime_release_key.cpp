// Alone in its file: the build passes the key to this file only, so changing
// it rebuilds one small file, and the manifest reader stays in a unity batch.
#include "models/codex_runtime_release_key.h"

#ifndef TOVIRA_CODEX_RUNTIME_RELEASE_KEY
#define TOVIRA_CODEX_RUNTIME_RELEASE_KEY ""
#endif

QString builtInCodexRuntimeReleaseKey()
{
    return QStringLiteral(TOVIRA_CODEX_RUNTIME_RELEASE_KEY);
}
