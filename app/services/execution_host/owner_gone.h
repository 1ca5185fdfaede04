#pragma once

// The failures of work that finds its owner gone after a wait. Each raises
// a StateError with the system's text for that owner.

// "execution host is gone"
[[noreturn]] void throwExecutionHostGone();
// "reply dispatch is gone"
[[noreturn]] void throwReplyDispatchGone();
