#pragma once

#include <QtCore/QString>

// What this application relies on of the OpenCode server program
// (`opencode serve`): how it is started, the variables it reads, the routes,
// events and tools the client, the relay and the tests' fake server speak.
// Anything of the server not named here is its own business.
namespace opencode_contract {

// ---- Start ----------------------------------------------------------------

inline constexpr char kServeCommand[] = "serve";
inline constexpr char kHost[] = "127.0.0.1";
// "--hostname=127.0.0.1" and "--port=<port>" follow the command.
QString hostnameArgument();
QString portArgument(int port);
// The server's answer to "--version": its version text on standard output.
inline constexpr char kVersionArgument[] = "--version";

// Basic authentication: this user and the server's password.
inline constexpr char kUser[] = "opencode";

// ---- Environment ------------------------------------------------------------

inline constexpr char kPasswordVariable[] = "OPENCODE_SERVER_PASSWORD";
inline constexpr char kConfigContentVariable[] = "OPENCODE_CONFIG_CONTENT";
inline constexpr char kModelVariable[] = "OPENCODE_MODEL";
inline constexpr char kConfigDirVariable[] = "OPENCODE_CONFIG_DIR";
inline constexpr char kCallerVariable[] = "OPENCODE_CALLER";
inline constexpr char kClientVariable[] = "OPENCODE_CLIENT";
inline constexpr char kCallerName[] = "kelvra";
inline constexpr char kDisableAutoupdateVariable[] = "OPENCODE_DISABLE_AUTOUPDATE";
inline constexpr char kDisableClaudeCodePromptVariable[] = "OPENCODE_DISABLE_CLAUDE_CODE_PROMPT";
inline constexpr char kDisableClaudeCodeSkillsVariable[] = "OPENCODE_DISABLE_CLAUDE_CODE_SKILLS";
inline constexpr char kXdgConfigHomeVariable[] = "XDG_CONFIG_HOME";
inline constexpr char kXdgDataHomeVariable[] = "XDG_DATA_HOME";
inline constexpr char kXdgCacheHomeVariable[] = "XDG_CACHE_HOME";
inline constexpr char kXdgStateHomeVariable[] = "XDG_STATE_HOME";
// The server's own additions.
inline constexpr char kTrashDirVariable[] = "KELVRA_TRASH_DIR";
inline constexpr char kSkillRuntimeRootVariable[] = "KELVRA_SKILL_RUNTIME_ROOT";
inline constexpr char kStorageModeVariable[] = "KELVRA_STORAGE_MODE";
inline constexpr char kCloudWorkspaceVariable[] = "KELVRA_CLOUD_WORKSPACE";
// The model variables of the account's model service.
inline constexpr char kKelvraLlmBaseUrlVariable[] = "KELVRA_LLM_BASE_URL";
inline constexpr char kKelvraLlmApiKeyVariable[] = "KELVRA_LLM_API_KEY";
// The model variables of the user's own (Anthropic-style) endpoint.
inline constexpr char kAnthropicBaseUrlVariable[] = "ANTHROPIC_BASE_URL";
inline constexpr char kAnthropicApiKeyVariable[] = "ANTHROPIC_API_KEY";
inline constexpr char kAnthropicAuthTokenVariable[] = "ANTHROPIC_AUTH_TOKEN";
inline constexpr char kAnthropicModelVariable[] = "ANTHROPIC_MODEL";
inline constexpr char kAnthropicOpusModelVariable[] = "ANTHROPIC_DEFAULT_OPUS_MODEL";
inline constexpr char kAnthropicSonnetModelVariable[] = "ANTHROPIC_DEFAULT_SONNET_MODEL";
// Where the program is found before any folder is searched.
inline constexpr char kPathOverrideVariable[] = "KELVRA_OPENCODE_PATH";
inline constexpr char kPathVariable[] = "OPENCODE_PATH";

// ---- Routes -----------------------------------------------------------------

// The project folder of a request.
inline constexpr char kDirectoryHeader[] = "x-opencode-directory";

// Tried in this order; a 2xx answer means ready.
inline constexpr char kHealthPath[] = "/api/health";
inline constexpr char kGlobalHealthPath[] = "/global/health";
// New sessions: JSON with `id`, or `data.id`.
inline constexpr char kSessionPath[] = "/session";
inline constexpr char kApiSessionPath[] = "/api/session";
// Server-sent events; each `data` carries one JSON object.
inline constexpr char kEventPath[] = "/event";
inline constexpr char kApiEventPath[] = "/api/event";
// Read-only routes that load, for the request's folder, what its first
// prompt would otherwise load on its way to the model: the configured
// providers; the folder's file services (its top level listed with
// `?path=.`); the tools offered to a model (`?provider=&model=`).
inline constexpr char kConfigProvidersPath[] = "/config/providers";
inline constexpr char kFilePath[] = "/file";
inline constexpr char kToolPath[] = "/experimental/tool";

// The session ids below go into the path as one percent-encoded segment.
// "/session/<id>": PATCH with a `permission` rule list.
QString sessionPath(const QString &sessionId);
// "/session/<id>/abort".
QString abortPath(const QString &sessionId);
// "/session/<id>/prompt_async": `parts` (the text part, then file parts),
// `model` {"providerID", "modelID"}, `tools` {name: bool} and `system`.
// Answers 2xx (204, empty) at once; the turn runs on and is followed on the
// event stream. A refusal names itself in `error`, `message` or
// `data.message`.
QString promptPath(const QString &sessionId);

// ---- Events ------------------------------------------------------------------

// Every event names its session in `properties.sessionID`.
inline constexpr char kServerConnectedEvent[] = "server.connected";
inline constexpr char kSessionIdleEvent[] = "session.idle";
inline constexpr char kSessionStatusEvent[] = "session.status";
inline constexpr char kSessionErrorEvent[] = "session.error";
inline constexpr char kMessagePartDeltaEvent[] = "message.part.delta";
inline constexpr char kMessagePartUpdatedEvent[] = "message.part.updated";

// ---- Tools -------------------------------------------------------------------

inline constexpr char kSendFileTool[] = "kelvra_send_file";
// Offered only to a prompt whose `tools` asks for it (voice turns).
inline constexpr char kSpeakTool[] = "kelvra_speak";
inline constexpr char kProposeProjectBindingTool[] = "kelvra_propose_project_binding";

} // namespace opencode_contract
