#pragma once

#include "agent_kernel/codex/codex_thread_store.h"
#include "core/lifetime.h"

#include <chrono>
#include <functional>
#include <memory>

class AgentDiagnosticLogService;
class Clock;
class PreferenceStore;
class SqliteDatabase;

// How long a statement of the store's connection waits for another
// process's lock on the file before it fails busy.
struct CodexThreadStoreBusyTimeouts {
    // While the connection switches the file to the WAL journal.
    std::chrono::milliseconds whileSwitchingJournal{1000};
    // For everything after the switch.
    std::chrono::milliseconds afterwards{5000};
};

// The bindings in their own SQLite file,
// "<root>/Tovira/codex/thread_bindings_v1.db". The first operation opens the
// file and, once per file, takes over the bindings that older versions kept
// in the preference key "codex.thread_bindings.v1"; the connection then stays
// open for the life of the object. Operations on one file run one at a time
// in this process, also across store objects. Reads and removals raise a
// damaged row as FormatError and leave it in place; a write replaces it, so
// that one bad row cannot stop a session from ever being bound again. A
// damaged entry of the old preference key is left out of the take-over with a
// warning in the diagnostic log.
class SharedPreferencesCodexThreadStore final : public CodexThreadStore {
public:
    // The preference store, the clock and the diagnostic log must outlive the
    // store object; without a log the skipped legacy entries are not
    // recorded.
    SharedPreferencesCodexThreadStore(const QString &applicationSupportRoot, PreferenceStore &legacyPreferences,
                                      Clock &clock, CodexThreadStoreBusyTimeouts busyTimeouts = {},
                                      AgentDiagnosticLogService *diagnostics = nullptr);
    ~SharedPreferencesCodexThreadStore() override;

    // The per-user application-support root: the folder that holds
    // RuntimePaths' data folder (%LOCALAPPDATA% on Windows, $XDG_DATA_HOME or
    // ~/.local/share elsewhere).
    static QString defaultApplicationSupportRoot();

    // Absolute and normalised.
    const QString &databasePath() const { return m_databasePath; }

    QCoro::Task<std::optional<CodexThreadBinding>> read(QString sessionId) override;
    // Raises FormatError, with nothing written, for a binding that would not
    // read back: a session id that is blank or has blanks around it, a blank
    // thread id, a negative protocol version. A damaged row of the session is
    // replaced.
    QCoro::Task<void> write(CodexThreadBinding binding) override;
    QCoro::Task<void> remove(QString sessionId) override;

private:
    using Statements = std::function<void(SqliteDatabase &)>;

    // Runs the statements on the open database in this file's turn.
    QCoro::Task<void> inTurn(Statements statements);
    // Static: it may start after the store object is gone.
    static QCoro::Task<void> takeTurn(SharedPreferencesCodexThreadStore *self, LifetimeToken alive,
                                      Statements statements);
    QCoro::Task<void> open(LifetimeToken alive);

    QString m_databasePath;
    QString m_turnKey;
    PreferenceStore &m_legacyPreferences;
    Clock &m_clock;
    CodexThreadStoreBusyTimeouts m_busyTimeouts;
    AgentDiagnosticLogService *m_diagnostics;
    std::unique_ptr<SqliteDatabase> m_database;
    Lifetime m_lifetime;
};
