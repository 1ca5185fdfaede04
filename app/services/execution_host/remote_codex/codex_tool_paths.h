#pragma once

#include "agent_kernel/kernel_execution_environment.h"
#include "core/json.h"
#include "core/json_object.h"

#include <QtCore/QString>

#include <optional>

// The pure rules of a Codex turn's platform tools: reading a command's remote
// execution environment, placing tool paths, and reading a tool response.
namespace codex_tools {

// The command's "execution_environment": none when absent or null; a
// FormatError "Codex execution environment is invalid" when it (or its
// runtime_workspace_roots) has the wrong type, and "Codex execution
// environment metadata is incomplete" when environment_id, exec_server_url or
// cwd is blank.
std::optional<KernelExecutionEnvironment> codexExecutionEnvironment(const Json &params);

// `path` below the remote workspace `root`, with "/" separators, by Windows
// rules whatever the host. A FileSystemError "Remote Tovira tool path must
// stay inside the assigned workspace" for the root itself and for anything
// outside it.
QString remoteWorkspaceRelativePath(const QString &root, const QString &path);

// `path` unchanged when absolute by the host's rules, else placed under
// `base`; made absolute against the process's working folder when still
// relative. "." and ".." are left as they are.
QString resolveCodexToolPath(const QString &base, const QString &path);

// The first non-blank text item of the response's contentItems, trimmed;
// the fallback when there is none.
QString dynamicToolResultText(const JsonObject &response, const QString &fallback);

} // namespace codex_tools
