#pragma once

// The reasons of a failed turn that the screens explain in the user's own
// words. The execution host sends one with the turn's finalization beside
// the error detail, which stays the technical account for the diagnostic
// log; the cloud keeps both with the turn, and the chat shows the
// explanation of a reason it knows, else the error detail.
namespace turn_error_reason {

// The session's bound project folder is not there (moved, renamed or
// deleted); the parameter "path" names the folder.
inline constexpr char kProjectFolderUnavailable[] = "project_folder_unavailable";
inline constexpr char kPathParameter[] = "path";

// The Codex program this desktop would run the turn on is not there (not
// installed, or it cannot be started).
inline constexpr char kCodexUnavailable[] = "codex_unavailable";

// Another agent program the turn would run on is not there, or it cannot be
// started; the parameter "agent" names the agent as the user knows it.
inline constexpr char kAgentUnavailable[] = "agent_unavailable";
inline constexpr char kAgentParameter[] = "agent";

// The agent would not take the model the turn asked for; the parameter
// "model" names it.
inline constexpr char kModelUnavailable[] = "model_unavailable";
inline constexpr char kModelParameter[] = "model";

// The session's previous turn did not stop in time, so the new message was
// not run.
inline constexpr char kPreviousTurnStillRunning[] = "previous_turn_still_running";

// The cloud machine's storage is over its capacity: a turn may only remove
// files until some are deleted.
inline constexpr char kCloudStorageFull[] = "cloud_storage_full";

} // namespace turn_error_reason
