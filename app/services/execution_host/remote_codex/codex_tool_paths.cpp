/*
 * Reads and checks the loosely typed JSON and path texts that the tool calls bring in. These
 * functions keep no state. Malformed environments and paths outside the remote workspace raise
 * errors, while an unusable tool response falls back to the caller's text.
 */
#include "services/execution_host/remote_codex/codex_tool_paths.h"

#include "core/errors.h"
#include "core/path_style.h"
#include "core/windows_path.h"

#include <QtCore/QDir>

#include <nlohmann/json.hpp>

namespace codex_tools {

std::optional<KernelExecutionEnvironment> codexExecutionEnvironment(const Json &params)
{
    const Json *value = json::member(params, "execution_environment");
    if (!value || value->is_null())
        return std::nullopt;
    const QString invalid = QStringLiteral("Codex execution environment is invalid");
    if (!value->is_object())
        throw FormatError(invalid);
    KernelExecutionEnvironment environment;
    environment.environmentId = json::textForm(*value, "environment_id").trimmed();
    environment.execServerUrl = json::textForm(*value, "exec_server_url").trimmed();
    environment.cwd = json::textForm(*value, "cwd").trimmed();
    if (const Json *roots = json::member(*value, "runtime_workspace_roots"); roots && !roots->is_null()) {
        if (!roots->is_array())
            throw FormatError(invalid);
        for (const Json &root : *roots) {
            // An entry without a text form becomes empty and is dropped like a blank one; only a
            // roots value that is no array rejects the environment.
            const QString text = json::asTextForm(root).value_or(QString()).trimmed();
            if (!text.isEmpty())
                environment.runtimeWorkspaceRoots.append(text);
        }
    }
    if (environment.environmentId.isEmpty() || environment.execServerUrl.isEmpty() || environment.cwd.isEmpty())
        throw FormatError(QStringLiteral("Codex execution environment metadata is incomplete"));
    return environment;
}

QString remoteWorkspaceRelativePath(const QString &root, const QString &path)
{
    const WindowsPath workspace(root.trimmed());
    // The test is made on the joined path, not on the text given, so a path is judged by where it
    // ends up.
    const WindowsPath candidate = workspace.joined(WindowsPath(path.trimmed()));
    if (!workspace.isAbsolute() || !workspace.contains(candidate))
        throw FileSystemError(QStringLiteral("Remote Tovira tool path must stay inside the assigned workspace"), path);
    return workspace.relativePathOf(candidate, u'/');
}

QString resolveCodexToolPath(const QString &base, const QString &path)
{
    const QString placed =
        QDir::isAbsolutePath(path) ? path : base + pathSeparator(hostPathStyle()) + path;
    // A relative base leaves the path relative: "proj" and "a.txt" give "proj/a.txt", which then
    // goes below the current folder.
    if (QDir::isAbsolutePath(placed))
        return placed;
    return QDir::currentPath() + pathSeparator(hostPathStyle()) + placed;
}

QString dynamicToolResultText(const JsonObject &response, const QString &fallback)
{
    const Json *items = response.value("contentItems");
    if (!items || !items->is_array())
        return fallback;
    for (const Json &item : *items) {
        // Items of another shape are passed over, so a later text can still be found.
        if (!item.is_object())
            continue;
        const QString text = json::textForm(item, "text").trimmed();
        if (!text.isEmpty())
            return text;
    }
    return fallback;
}

} // namespace codex_tools
