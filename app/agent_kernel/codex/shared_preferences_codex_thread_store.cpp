#include "agent_kernel/codex/shared_preferences_codex_thread_store.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/keyed_serial_chain.h"
#include "core/preference_store.h"
#include "core/sqlite_database.h"
#include "services/desktop/runtime_paths.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr int kSchemaVersion = 1;
// Attempts to switch to WAL after the first one failed busy; the n-th waits
// n times the step first.
constexpr int kJournalRetries = 4;
constexpr std::chrono::milliseconds kJournalRetryStep = 20ms;

// Both the old preference key and the meta row that says it was taken over.
const QString kLegacyKey = QStringLiteral("codex.thread_bindings.v1");

// Operations on one file wait for each other across store objects, so the
// map is the process's, keyed by the lower-cased path.
KeyedSerialChain<QString> &fileTurns()
{
    static KeyedSerialChain<QString> turns;
    return turns;
}

StateError storeGone()
{
    return StateError(QStringLiteral("The Codex thread store was destroyed"));
}

FormatError sessionKeyMismatch()
{
    return FormatError(QStringLiteral("Codex thread binding session key mismatch"));
}

Json decodeBindings(const QString &text)
{
    std::optional<Json> decoded = json::parse(text);
    if (!decoded)
        throw FormatError(QStringLiteral("Invalid Codex thread binding JSON"));
    if (!decoded->is_object())
        throw FormatError(QStringLiteral("Codex thread bindings must be an object"));
    return std::move(*decoded);
}

void createTables(SqliteDatabase &db)
{
    db.exec("CREATE TABLE codex_thread_bindings ("
            " session_id TEXT PRIMARY KEY NOT NULL,"
            " binding_json TEXT NOT NULL);"
            "CREATE TABLE codex_thread_store_meta ("
            " key TEXT PRIMARY KEY NOT NULL,"
            " value TEXT)");
}

// Takes over the bindings of the preference key, once per file: the marker
// row is written also when the key was absent. A damaged entry is left out
// with a warning: failing the whole take-over would fail every later open of
// the file, and with it every binding that was still good.
void migrateLegacyBindings(SqliteDatabase &db, PreferenceStore &preferences, AgentDiagnosticLogService *diagnostics)
{
    SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
    if (db.prepare("SELECT 1 FROM codex_thread_store_meta WHERE key = ?").bind(1, kLegacyKey).step())
        return;

    // Another process may have written the key since this one loaded it.
    preferences.reload();
    std::optional<QString> legacyText;
    if (preferences.contains(kLegacyKey)) {
        legacyText = preferences.string(kLegacyKey);
        if (!legacyText)
            throw FormatError(QStringLiteral("Invalid legacy Codex thread bindings"));
    }
    const Json bindings = legacyText ? decodeBindings(*legacyText) : Json::object();

    SqliteStatement insert =
        db.prepare("INSERT OR IGNORE INTO codex_thread_bindings (session_id, binding_json) VALUES (?, ?)");
    for (auto it = bindings.begin(); it != bindings.end(); ++it) {
        const QString sessionId = QString::fromStdString(it.key());
        try {
            if (!it.value().is_object())
                throw FormatError(QStringLiteral("Invalid legacy Codex thread binding"));
            const CodexThreadBinding binding = CodexThreadBinding::fromJson(it.value());
            if (sessionId.isEmpty() || sessionId != binding.sessionId)
                throw sessionKeyMismatch();
        } catch (const FormatError &error) {
            Json fields = Json::object();
            fields["error"] = json::fromString(error.message());
            if (diagnostics)
                diagnostics->record(QStringLiteral("codex.adapter"), QStringLiteral("legacy_thread_binding_skipped"),
                                    fields, {.level = QStringLiteral("warning"), .sessionId = sessionId});
            continue;
        }
        insert.reset();
        insert.bind(1, sessionId).bind(2, json::dumpText(it.value())).step();
    }
    db.prepare("INSERT INTO codex_thread_store_meta (key, value) VALUES (?, ?)")
        .bind(1, kLegacyKey)
        .bind(2, legacyText)
        .step();
    transaction.commit();
}

// The session's row; a row that does not read as this session's binding is
// raised, never taken for an absent one.
std::optional<CodexThreadBinding> readStoredBinding(SqliteDatabase &db, const QString &sessionId)
{
    SqliteStatement select =
        db.prepare("SELECT binding_json, typeof(binding_json) FROM codex_thread_bindings WHERE session_id = ?");
    select.bind(1, sessionId);
    if (!select.step())
        return std::nullopt;
    if (select.columnText(1) != QStringLiteral("text"))
        throw FormatError(QStringLiteral("Invalid stored Codex thread binding"));
    CodexThreadBinding binding = CodexThreadBinding::fromJson(decodeBindings(select.columnText(0)));
    if (sessionId.isEmpty() || sessionId != binding.sessionId)
        throw sessionKeyMismatch();
    return binding;
}

} // namespace

SharedPreferencesCodexThreadStore::SharedPreferencesCodexThreadStore(const QString &applicationSupportRoot,
                                                                     PreferenceStore &legacyPreferences, Clock &clock,
                                                                     CodexThreadStoreBusyTimeouts busyTimeouts,
                                                                     AgentDiagnosticLogService *diagnostics)
    : m_databasePath(QDir::cleanPath(
          QDir(applicationSupportRoot).absoluteFilePath(QStringLiteral("Tovira/codex/thread_bindings_v1.db"))))
    , m_turnKey(m_databasePath.toLower())
    , m_legacyPreferences(legacyPreferences)
    , m_clock(clock)
    , m_busyTimeouts(busyTimeouts)
    , m_diagnostics(diagnostics)
{
}

SharedPreferencesCodexThreadStore::~SharedPreferencesCodexThreadStore() = default;

QString SharedPreferencesCodexThreadStore::defaultApplicationSupportRoot()
{
    return RuntimePaths::applicationSupportDir();
}

QCoro::Task<std::optional<CodexThreadBinding>> SharedPreferencesCodexThreadStore::read(QString sessionId)
{
    auto result = std::make_shared<std::optional<CodexThreadBinding>>();
    Statements statements = [result, id = sessionId.trimmed()](SqliteDatabase &db) {
        *result = readStoredBinding(db, id);
    };
    co_await inTurn(std::move(statements));
    co_return std::move(*result);
}

QCoro::Task<void> SharedPreferencesCodexThreadStore::write(CodexThreadBinding binding)
{
    // A session id that would not read back as itself is refused here, before
    // the checks of the other fields.
    const QString sessionId = binding.sessionId;
    if (sessionId.trimmed().isEmpty() || sessionId != sessionId.trimmed())
        throw sessionKeyMismatch();
    const Json object = binding.toJson();
    CodexThreadBinding::fromJson(object);

    Statements statements = [sessionId, text = json::dumpText(object)](SqliteDatabase &db) {
        // The current row is not checked: a damaged one is replaced like any
        // other, since refusing it would refuse every later write of the
        // session.
        SqliteTransaction transaction(db, SqliteTransaction::Mode::immediate);
        db.prepare("INSERT OR REPLACE INTO codex_thread_bindings (session_id, binding_json) VALUES (?, ?)")
            .bind(1, sessionId)
            .bind(2, text)
            .step();
        transaction.commit();
    };
    co_await inTurn(std::move(statements));
}

QCoro::Task<void> SharedPreferencesCodexThreadStore::remove(QString sessionId)
{
    // A damaged row is deleted like any other: refusing it would keep the
    // session from ever being forgotten.
    Statements statements = [id = sessionId.trimmed()](SqliteDatabase &db) {
        db.prepare("DELETE FROM codex_thread_bindings WHERE session_id = ?").bind(1, id).step();
    };
    co_await inTurn(std::move(statements));
}

QCoro::Task<void> SharedPreferencesCodexThreadStore::inTurn(Statements statements)
{
    return fileTurns().run(m_turnKey,
                           [self = this, alive = m_lifetime.token(), statements = std::move(statements)]() {
                               return takeTurn(self, alive, statements);
                           });
}

QCoro::Task<void> SharedPreferencesCodexThreadStore::takeTurn(SharedPreferencesCodexThreadStore *self,
                                                              LifetimeToken alive, Statements statements)
{
    if (!alive)
        throw storeGone();
    if (!self->m_database) {
        co_await self->open(alive);
        if (!alive)
            throw storeGone();
    }
    statements(*self->m_database);
}

QCoro::Task<void> SharedPreferencesCodexThreadStore::open(LifetimeToken alive)
{
    QDir().mkpath(QFileInfo(m_databasePath).absolutePath());
    // A connection of this object's own; on any failure it closes with the
    // frame, so a failed open leaves nothing behind and the next operation
    // tries again.
    auto database = std::make_unique<SqliteDatabase>(m_databasePath);
    database->busyTimeout(m_busyTimeouts.whileSwitchingJournal);
    // Another process holding the file makes the switch fail busy once the
    // time-out has passed; it is tried again a few times on the clock.
    for (int retry = 1;; ++retry) {
        bool busy = false;
        try {
            database->setJournalModeWal();
        } catch (const SqliteError &error) {
            if (!error.isBusy() || retry > kJournalRetries)
                throw;
            busy = true;
        }
        if (!busy)
            break;
        co_await m_clock.sleep(kJournalRetryStep * retry);
        if (!alive)
            throw storeGone();
    }
    database->busyTimeout(m_busyTimeouts.afterwards);
    database->setSynchronousFull();

    const int version = database->userVersion();
    if (version > kSchemaVersion)
        throw StateError(
            QStringLiteral("Codex thread database schema %1 exceeds %2").arg(version).arg(kSchemaVersion));
    const std::vector<SqliteMigration> migrations{{1, createTables}};
    database->migrate(migrations);

    migrateLegacyBindings(*database, m_legacyPreferences, m_diagnostics);
    m_database = std::move(database);
}
