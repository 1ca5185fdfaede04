#pragma once

#include "agent_kernel/kernel_turn.h"
#include "core/errors.h"

#include <QtCore/QString>

class DevinAcpError;

// How Claude Code tells a failure, and the texts the Claude kernel gives for
// them: shared by the adapter and its parts, calling none of them.
namespace claude_kernel {

// Whether the text speaks of a full context window ("prompt is too long" and
// the like), case-insensitively.
bool speaksOfFullContext(const QString &text);
// Whether the text, without its leading white space, begins "API Error:":
// how Claude Code reports a failed model call as message text.
bool startsWithApiError(const QString &text);
// The failed result of a turn whose context window is full.
KernelTurnResult contextFullResult();

// The agent refused for want of a usable sign-in: the ACP "auth required"
// code, a refused Claude subscription, or a message asking to sign in.
bool isSignInRefusal(const DevinAcpError &error);
// What the user is told for such a refusal.
QString signInRefusalHint(const DevinAcpError &error);

// Where the user gives the kernel a key or a Console sign-in.
QString signInHint();
// A Claude subscription's sign-in cannot drive the agent.
QString subscriptionRefusedText();

// "Claude kernel has been disposed".
StateError disposedError();

} // namespace claude_kernel
