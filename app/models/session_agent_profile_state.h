#pragma once

#include "agent_kernel/ai_kernel.h"
#include "core/json.h"
#include "models/remote_kernel_catalog.h"

#include <QtCore/QString>

#include <optional>

// The catalogues of a profile answer's "catalogs" object, one per kernel.
struct AgentProfileCatalogs {
    std::optional<RemoteKernelCatalog> codexCatalog;
    std::optional<RemoteKernelCatalog> devinCatalog;
    std::optional<RemoteKernelCatalog> claudeCatalog;
    std::optional<RemoteKernelCatalog> antigravityCatalog;
    std::optional<RemoteKernelCatalog> userApiCatalog;

    // Each of "codex", "devin", "claude_code", "antigravity" and "user_api"
    // whose value is an object; a "catalogs" that is not an object gives none.
    // Throws FormatError as RemoteKernelCatalog::fromJson does.
    static AgentProfileCatalogs fromJson(const Json &catalogs);

    friend bool operator==(const AgentProfileCatalogs &, const AgentProfileCatalogs &) = default;
};

// The kernel, model source, model and reasoning effort a session runs with.
struct SessionAgentProfileState {
    QString sessionId;
    AiKernel kernel = AiKernel::kelvra;
    // "user_api", "devin", "claude_code" or "antigravity" as given; otherwise
    // derived from the kernel.
    QString modelSource = QStringLiteral("kelvra");
    QString modelId;
    QString reasoningEffort;
    qint64 revision = 0;
    std::optional<RemoteKernelCatalog> codexCatalog;
    std::optional<RemoteKernelCatalog> devinCatalog;
    std::optional<RemoteKernelCatalog> claudeCatalog;
    std::optional<RemoteKernelCatalog> antigravityCatalog;
    std::optional<RemoteKernelCatalog> userApiCatalog;

    // A whole answer: {"profile": {...}, "catalogs": {...}}. Throws only for a
    // malformed catalogue list (see RemoteKernelCatalog::fromJson).
    static SessionAgentProfileState fromResponse(const Json &response);
    // A bare profile map, as the local cache, the account database and the
    // session link hand it over. Never throws.
    static SessionAgentProfileState fromProfileJson(const Json &profile, const AgentProfileCatalogs &catalogs = {});
    // The six profile keys; catalogues are not written.
    Json toProfileJson() const;

    friend bool operator==(const SessionAgentProfileState &, const SessionAgentProfileState &) = default;
};

// The account-wide default profile, with the same catalogues.
struct AccountAgentDefaultState {
    AiKernel kernel = AiKernel::kelvra;
    QString modelSource = QStringLiteral("kelvra");
    QString modelId;
    QString reasoningEffort;
    qint64 revision = 0;
    std::optional<RemoteKernelCatalog> codexCatalog;
    std::optional<RemoteKernelCatalog> devinCatalog;
    std::optional<RemoteKernelCatalog> claudeCatalog;
    std::optional<RemoteKernelCatalog> antigravityCatalog;
    std::optional<RemoteKernelCatalog> userApiCatalog;

    // As SessionAgentProfileState::fromResponse, without a session id.
    static AccountAgentDefaultState fromResponse(const Json &response);

    friend bool operator==(const AccountAgentDefaultState &, const AccountAgentDefaultState &) = default;
};
