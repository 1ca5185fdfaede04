#pragma once

#include "core/broadcast.h"
#include "core/lifetime.h"
#include "main/app_context.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class AccountContext;

// The composition roots as the program runs them: the process root, and the
// reactions to the sign-in that start and stop what belongs to a signed-in
// desktop. On each change of the signed-in account's context:
// - signed in: the account's context starts (reliable sender, account sync,
//   settings warm-up), the push service is told the account, the execution
//   host starts, the diagnostic uploader wakes and the Codex model catalogue
//   is refreshed, none of them awaited;
// - signed out: the execution host stops, not awaited (the account's context
//   has already gone with its sync and sender).
// A cloud machine does nothing on a sign-in change: its host starts with the
// program, signed in or not.
class ProgramRoots {
public:
    explicit ProgramRoots(AppContextOptions options);
    ~ProgramRoots();
    ProgramRoots(const ProgramRoots &) = delete;
    ProgramRoots &operator=(const ProgramRoots &) = delete;

    // Starts the process root (which loads the sign-in and opens the account
    // found), then on a cloud machine the execution host.
    QCoro::Task<void> start();
    // Stops the process root; the reactions end first.
    QCoro::Task<void> stop();

    AppContext &context() const { return *m_context; }

private:
    void handleAccountChanged(AccountContext *account);
    // Starts work nobody awaits; its failure is a line of the diagnostic log.
    void startInBackground(const char *event, QCoro::Task<void> task);

    std::unique_ptr<AppContext> m_context;
    BroadcastSubscription m_accountChanges;
    std::optional<Lifetime> m_lifetime{std::in_place};
};
