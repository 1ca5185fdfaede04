#pragma once

#include <chrono>
#include <cstdint>

// The wire names and fixed values of the Codex app server's protocol, in one
// place for every part of the Codex kernel. The app server is an outside
// program: these are the names it understands, so they change only with it.
namespace codex_protocol {

// The arguments that start the app server on its standard streams.
inline constexpr const char *appServerArguments[] = {"app-server", "--stdio", "--enable", "deferred_executor"};

// The handshake: "initialize" with clientInfo and capabilities, then the
// notification "initialized". Every other request follows it.
inline constexpr char clientName[] = "kelvra";
inline constexpr char clientTitle[] = "Tovira";

// Requests the client sends.
namespace method {
inline constexpr char initialize[] = "initialize";
inline constexpr char initialized[] = "initialized"; // the one notification the client sends
inline constexpr char threadStart[] = "thread/start";
inline constexpr char threadResume[] = "thread/resume";
inline constexpr char turnStart[] = "turn/start";
inline constexpr char turnSteer[] = "turn/steer";
inline constexpr char turnInterrupt[] = "turn/interrupt";
inline constexpr char threadRead[] = "thread/read";
inline constexpr char threadTurnsList[] = "thread/turns/list";
inline constexpr char environmentAdd[] = "environment/add";
inline constexpr char environmentInfo[] = "environment/info";
inline constexpr char modelList[] = "model/list";
inline constexpr char accountRead[] = "account/read";
inline constexpr char accountLoginStart[] = "account/login/start";
inline constexpr char accountLogout[] = "account/logout";
} // namespace method

// Time-outs of the requests that have one; the others wait as long as the
// app server takes.
namespace timeout {
inline constexpr std::chrono::seconds threadRead{10};
inline constexpr std::chrono::seconds threadTurnsList{10};
inline constexpr std::chrono::seconds modelList{30};
inline constexpr std::chrono::seconds accountRead{20};
inline constexpr std::chrono::seconds accountLoginStart{30};
} // namespace timeout

// Members of request params.
namespace param {
inline constexpr char clientInfo[] = "clientInfo";
inline constexpr char name[] = "name";
inline constexpr char title[] = "title";
inline constexpr char version[] = "version";
inline constexpr char capabilities[] = "capabilities";
inline constexpr char experimentalApi[] = "experimentalApi";
inline constexpr char threadId[] = "threadId";
inline constexpr char turnId[] = "turnId";
inline constexpr char expectedTurnId[] = "expectedTurnId";
inline constexpr char cwd[] = "cwd";
inline constexpr char model[] = "model";
inline constexpr char effort[] = "effort";
inline constexpr char input[] = "input";
inline constexpr char clientUserMessageId[] = "clientUserMessageId";
inline constexpr char approvalPolicy[] = "approvalPolicy";
inline constexpr char sandbox[] = "sandbox";
inline constexpr char ephemeral[] = "ephemeral";
inline constexpr char developerInstructions[] = "developerInstructions";
inline constexpr char dynamicTools[] = "dynamicTools";
inline constexpr char environments[] = "environments";
inline constexpr char excludeTurns[] = "excludeTurns";
inline constexpr char includeTurns[] = "includeTurns";
inline constexpr char limit[] = "limit";
inline constexpr char sortDirection[] = "sortDirection";
inline constexpr char itemsView[] = "itemsView";
inline constexpr char environmentId[] = "environmentId";
inline constexpr char execServerUrl[] = "execServerUrl";
inline constexpr char connectTimeoutMs[] = "connectTimeoutMs";
inline constexpr char includeHidden[] = "includeHidden";
inline constexpr char cursor[] = "cursor";
inline constexpr char refreshToken[] = "refreshToken";
inline constexpr char type[] = "type";
} // namespace param

// Fixed param values.
namespace value {
inline constexpr char approvalPolicyNever[] = "never";
inline constexpr char sandboxDangerFullAccess[] = "danger-full-access";
inline constexpr char sortDirectionDescending[] = "desc";
inline constexpr char loginTypeChatgpt[] = "chatgpt";
inline constexpr std::int64_t environmentConnectTimeoutMs = 15000;
inline constexpr std::int64_t modelListLimit = 100;
inline constexpr std::int64_t threadTurnsListLimit = 1;
} // namespace value

// Members of results that the client relies on.
namespace result {
inline constexpr char thread[] = "thread";
inline constexpr char turn[] = "turn";
inline constexpr char id[] = "id";
inline constexpr char status[] = "status";
inline constexpr char type[] = "type";
inline constexpr char items[] = "items";
inline constexpr char turnId[] = "turnId";
inline constexpr char data[] = "data";
inline constexpr char nextCursor[] = "nextCursor";
inline constexpr char account[] = "account";
inline constexpr char email[] = "email";
inline constexpr char planType[] = "planType";
inline constexpr char authUrl[] = "authUrl";
inline constexpr char verificationUrl[] = "verificationUrl";
inline constexpr char userCode[] = "userCode";
} // namespace result

// Notifications the client reads.
namespace notification {
inline constexpr char turnStarted[] = "turn/started";
inline constexpr char turnCompleted[] = "turn/completed";
inline constexpr char threadStatusChanged[] = "thread/status/changed";
inline constexpr char threadClosed[] = "thread/closed";
inline constexpr char itemStarted[] = "item/started";
inline constexpr char itemCompleted[] = "item/completed";
inline constexpr char agentMessageDelta[] = "item/agentMessage/delta";
inline constexpr char reasoningSummaryTextDelta[] = "item/reasoning/summaryTextDelta";
inline constexpr char reasoningTextDelta[] = "item/reasoning/textDelta";
inline constexpr char planDelta[] = "item/plan/delta";
inline constexpr char commandExecutionOutputDelta[] = "item/commandExecution/outputDelta";
inline constexpr char fileChangeOutputDelta[] = "item/fileChange/outputDelta";
inline constexpr char mcpToolCallProgress[] = "item/mcpToolCall/progress";
inline constexpr char turnDiffUpdated[] = "turn/diff/updated";
inline constexpr char turnPlanUpdated[] = "turn/plan/updated";
inline constexpr char error[] = "error";
inline constexpr char accountLoginCompleted[] = "account/login/completed";
inline constexpr char accountUpdated[] = "account/updated";
} // namespace notification

// Requests the app server sends to the client.
namespace server_request {
inline constexpr char commandExecutionRequestApproval[] = "item/commandExecution/requestApproval";
inline constexpr char fileChangeRequestApproval[] = "item/fileChange/requestApproval";
inline constexpr char permissionsRequestApproval[] = "item/permissions/requestApproval";
inline constexpr char toolCall[] = "item/tool/call";
inline constexpr char toolRequestUserInput[] = "item/tool/requestUserInput";
} // namespace server_request

// Error codes and texts with a meaning of their own.
namespace error {
// "thread/resume": the thread cannot be resumed.
inline constexpr std::int64_t notResumableCode = -32600;
// A capacity failure is a message holding modelAtCapacityText (any letter
// case), or this code with serverOverloadedText.
inline constexpr std::int64_t serverOverloadedCode = -32001;
inline constexpr char serverOverloadedText[] = "server overloaded";
inline constexpr char modelAtCapacityText[] = "Selected model is at capacity. Please try a different model.";
} // namespace error

} // namespace codex_protocol
