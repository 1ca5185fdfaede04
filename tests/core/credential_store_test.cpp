#include "core/completer.h"
#include "core/keychain_credential_store.h"
#include "core/memory_credential_store.h"
#include "core/virtual_clock.h"

#include "support/environment_override.h"
#include "support/event_loop.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QSettings>
#include <QtCore/QTimer>
#include <QtCore/QUuid>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>

namespace {

const QString kSecret = QStringLiteral("s3cr\u00e9t-\u2713-value");

// A keychain service name no earlier run can have used.
QString freshService()
{
    return QStringLiteral("ToviraTest-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Some tests must run in a process of their own: GLib keeps its first session
// bus connection for the life of the process (and ends the process when that
// bus goes away), and QtKeychain picks its backend once per process. Such a
// test is disabled, so that no ordinary run reports it, and its parent test
// runs it here: KeychainCredentialStoreChild.DISABLED_<test> of this binary in
// a child process, failing unless it ran and passed.
void runChildTest(const char *test, const QProcessEnvironment &environment)
{
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_also_run_disabled_tests"),
                 QStringLiteral("--gtest_filter=KeychainCredentialStoreChild.DISABLED_") + QString::fromLatin1(test)});
    ASSERT_TRUE(waitUntil([&] { return child.state() == QProcess::NotRunning; }, 60s));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test.")) && !output.contains(QStringLiteral("SKIPPED")))
        << output.toStdString();
}

void expectFailureNames(const std::optional<QString> &error, const char *operation, const QString &key)
{
    ASSERT_TRUE(error.has_value()) << operation;
    EXPECT_TRUE(error->startsWith(QStringLiteral("Cannot ") + QString::fromLatin1(operation) + QStringLiteral(" credential \"")
                                  + key + QLatin1Char('"')))
        << error->toStdString();
    EXPECT_FALSE(error->contains(kSecret)) << error->toStdString();
}

template<typename T>
bool raisesCredentialStoreError(QCoro::Task<T> task)
{
    try {
        waitForTask(std::move(task));
    } catch (const CredentialStoreError &) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

} // namespace

// --- MemoryCredentialStore ---

TEST(MemoryCredentialStoreTest, ReadsWritesAndRemoves)
{
    MemoryCredentialStore store;
    EXPECT_EQ(waitForTask(store.read(QStringLiteral("token"))), std::nullopt);
    waitForTask(store.write(QStringLiteral("token"), QStringLiteral("one")));
    waitForTask(store.write(QStringLiteral("token"), kSecret));
    waitForTask(store.write(QStringLiteral("empty"), QString()));
    EXPECT_EQ(waitForTask(store.read(QStringLiteral("token"))), kSecret);
    EXPECT_EQ(waitForTask(store.read(QStringLiteral("empty"))), QString()); // present, though empty
    EXPECT_EQ(store.values().size(), 2);

    waitForTask(store.remove(QStringLiteral("token")));
    waitForTask(store.remove(QStringLiteral("token"))); // a missing entry is no error
    EXPECT_EQ(waitForTask(store.read(QStringLiteral("token"))), std::nullopt);
    EXPECT_EQ(store.values(), (QMap<QString, QString>{{QStringLiteral("empty"), QString()}}));
}

struct InjectedFailureCase {
    const char *operation;
    std::function<void(MemoryCredentialStore &, bool)> setFail;
    std::function<QCoro::Task<void>(MemoryCredentialStore &)> run;
};

void PrintTo(const InjectedFailureCase &row, std::ostream *out)
{
    *out << row.operation;
}

class MemoryCredentialStoreFailure : public ::testing::TestWithParam<InjectedFailureCase> {};

TEST_P(MemoryCredentialStoreFailure, FailsOnlyThatOperationAndChangesNothing)
{
    const InjectedFailureCase &row = GetParam();
    MemoryCredentialStore store;
    const QMap<QString, QString> seeded{{QStringLiteral("token"), QStringLiteral("old")}};
    store.setValues(seeded);

    row.setFail(store, true);
    expectFailureNames(waitForError(row.run(store)), row.operation, QStringLiteral("token"));
    EXPECT_EQ(store.values(), seeded);

    // The other operations are unaffected.
    const QString other = QString::fromLatin1(row.operation);
    if (other != QLatin1String("read")) {
        EXPECT_EQ(waitForTask(store.read(QStringLiteral("token"))), QStringLiteral("old"));
    }
    if (other != QLatin1String("write"))
        waitForTask(store.write(QStringLiteral("other"), QStringLiteral("x")));
    if (other != QLatin1String("delete"))
        waitForTask(store.remove(QStringLiteral("other")));

    row.setFail(store, false);
    EXPECT_EQ(waitForError(row.run(store)), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, MemoryCredentialStoreFailure,
    ::testing::Values(
        InjectedFailureCase{
            "read", [](MemoryCredentialStore &store, bool fail) { store.setFailReads(fail); },
            [](MemoryCredentialStore &store) -> QCoro::Task<void> { co_await store.read(QStringLiteral("token")); }},
        InjectedFailureCase{
            "write", [](MemoryCredentialStore &store, bool fail) { store.setFailWrites(fail); },
            [](MemoryCredentialStore &store) { return store.write(QStringLiteral("token"), kSecret); }},
        InjectedFailureCase{
            "delete", [](MemoryCredentialStore &store, bool fail) { store.setFailRemoves(fail); },
            [](MemoryCredentialStore &store) { return store.remove(QStringLiteral("token")); }}),
    [](const auto &info) { return std::string(info.param.operation); });

TEST(MemoryCredentialStoreTest, HeldOperationsWaitWithoutBlockingTheLoop)
{
    MemoryCredentialStore store;
    store.setHold(true);
    auto write = store.write(QStringLiteral("token"), QStringLiteral("v"));
    auto read = store.read(QStringLiteral("token"));
    auto removal = store.remove(QStringLiteral("missing"));

    bool timerFired = false;
    QTimer::singleShot(0, [&] { timerFired = true; });
    EXPECT_TRUE(waitUntil([&] { return timerFired; }));
    EXPECT_FALSE(write.isReady() || read.isReady() || removal.isReady());
    EXPECT_EQ(store.heldOperations(), 3);
    EXPECT_TRUE(store.values().isEmpty());

    // The switches count when an operation runs, which is after the hold.
    store.setFailRemoves(true);
    store.setHold(false);
    EXPECT_EQ(store.heldOperations(), 0);
    waitForTask(std::move(write));
    EXPECT_EQ(waitForTask(std::move(read)), QStringLiteral("v")); // in the order they started
    EXPECT_TRUE(raisesCredentialStoreError(std::move(removal)));

    // Without a hold, operations finish at once.
    EXPECT_TRUE(store.read(QStringLiteral("token")).isReady());
}

TEST(MemoryCredentialStoreTest, HeldOperationsFailWhenTheStoreGoesAway)
{
    auto store = std::make_unique<MemoryCredentialStore>();
    store->setHold(true);
    auto read = store->read(QStringLiteral("token"));
    store.reset();
    EXPECT_TRUE(raisesCredentialStoreError(std::move(read)));
}

// --- KeychainCredentialStore ---

namespace {

constexpr auto kAnswerLimit = 5s;

// QtKeychain picks its backend by these (KWallet on a KDE desktop).
constexpr const char *kDesktopVariables[] = {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_SESSION_VERSION",
                                             "KDE_FULL_SESSION"};

// No desktop session and no session bus for one scope: GLib and QtDBus both
// fail to connect at once instead of trying to start a bus.
class NoSessionBus {
    const TempDir m_dir;
    const EnvironmentOverride m_bus{"DBUS_SESSION_BUS_ADDRESS",
                                    "unix:path=" + m_dir.filePath(QStringLiteral("no-bus")).toUtf8()};
    const EnvironmentOverride m_desktop[std::size(kDesktopVariables)]{
        {kDesktopVariables[0], std::nullopt},
        {kDesktopVariables[1], std::nullopt},
        {kDesktopVariables[2], std::nullopt},
        {kDesktopVariables[3], std::nullopt},
    };
};

// Lets the real keychain answer, then ends at the answer limit whatever it
// has not answered: whether the library answers at all depends on the machine
// (through GLib's main loop, which a Qt event loop without GLib never runs).
void runToTheAnswerLimit(VirtualClock &clock, const std::function<bool()> &allDone)
{
    drainEvents();
    clock.advance(kAnswerLimit);
    ASSERT_TRUE(waitUntil(allDone));
}

// The operation failed with an error that names it and the key, be it the
// library's error or the answer limit's.
template<typename Outcome>
void expectFailed(const Outcome &outcome, const char *operation, const QString &key)
{
    ASSERT_TRUE(outcome->done) << operation;
    ASSERT_TRUE(outcome->error) << operation << " succeeded";
    expectFailureNames(errorMessage(outcome->error), operation, key);
}

void expectEveryOperationFails()
{
    const QString service = freshService();
    const QString plainTextFallback = QSettings(service).fileName();
    const QString key = QStringLiteral("token");

    VirtualClock clock;
    KeychainCredentialStore store(service, clock, kAnswerLimit);
    auto write = startTask(store.write(key, kSecret));
    auto read = startTask(store.read(key));
    auto remove = startTask(store.remove(key));
    runToTheAnswerLimit(clock, [&] { return write->done && read->done && remove->done; });
    expectFailed(write, "write", key);
    expectFailed(read, "read", key);
    expectFailed(remove, "delete", key);
    EXPECT_FALSE(QFile::exists(plainTextFallback)) << plainTextFallback.toStdString();
}

// No file below the folder holds the secret in clear.
void expectNoFileHoldsTheSecret(const QString &folder)
{
    for (QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        QFile file(it.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_FALSE(file.readAll().contains(kSecret.toUtf8())) << file.fileName().toStdString();
    }
}

} // namespace

TEST(KeychainCredentialStoreTest, WithoutASecretServiceEveryOperationEndsWithAnError)
{
    const NoSessionBus noBus;
    expectEveryOperationFails();
}

// The KWallet backend is the one with a plain-text fallback; QtKeychain
// takes it unconditionally for a KDE 4 session. Only a child process can
// choose it, as the backend is picked once per process.
TEST(KeychainCredentialStoreTest, KWalletBackendWithoutABusStoresNothingInPlainText)
{
    TempDir dir;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("no-bus")));
    environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("KDE"));
    environment.insert(QStringLiteral("KDE_SESSION_VERSION"), QStringLiteral("4"));
    environment.insert(QStringLiteral("HOME"), dir.path());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    runChildTest("KWalletWithoutBus", environment);
    expectNoFileHoldsTheSecret(dir.path());
    EXPECT_FALSE(dir.exists(QStringLiteral("config")));
}

TEST(KeychainCredentialStoreChild, DISABLED_KWalletWithoutBus)
{
    expectEveryOperationFails();
}

TEST(KeychainCredentialStoreTest, AStoreDestroyedWhileAJobRunsIsNotTouched)
{
    const NoSessionBus noBus;
    const QString key = QStringLiteral("token");
    VirtualClock clock;
    auto store = std::make_unique<KeychainCredentialStore>(freshService(), clock, kAnswerLimit);
    auto read = startTask(store->read(key));
    auto remove = startTask(store->remove(key));
    store.reset();
    runToTheAnswerLimit(clock, [&] { return read->done && remove->done; });
    expectFailed(read, "read", key);
    expectFailed(remove, "delete", key);
}

// A keychain that answers only when the test says so, or never.
class HeldKeychain final : public KeychainBackend {
public:
    QCoro::Task<Answer> read(QString, QString key) override { return held(QStringLiteral("read ") + key); }
    QCoro::Task<Answer> write(QString, QString key, QString) override { return held(QStringLiteral("write ") + key); }
    QCoro::Task<Answer> remove(QString, QString key) override { return held(QStringLiteral("delete ") + key); }

    void answer(const QString &operation, Answer answer) { m_answers.value(operation).complete(std::move(answer)); }

private:
    QCoro::Task<Answer> held(QString operation)
    {
        const Completer<Answer> answer;
        m_answers.insert(operation, answer);
        co_return co_await answer;
    }
    QHash<QString, Completer<Answer>> m_answers;
};

// However the keychain behaves (its jobs may never finish, see
// qtKeychainBackend), the answer limit ends every operation with the error.
TEST(KeychainCredentialStoreTest, AnswerLimitEndsOperationsTheKeychainNeverAnswers)
{
    VirtualClock clock;
    auto keychain = std::make_shared<HeldKeychain>();
    KeychainCredentialStore store(freshService(), clock, 5s, keychain);
    auto read = startTask(store.read(QStringLiteral("token")));
    auto write = startTask(store.write(QStringLiteral("token"), kSecret));
    auto remove = startTask(store.remove(QStringLiteral("token")));
    clock.advance(5s - 1ms);
    drainEvents();
    EXPECT_FALSE(read->done || write->done || remove->done);

    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return read->done && write->done && remove->done; }));
    const char *operations[] = {"read", "write", "delete"};
    const std::exception_ptr errors[] = {read->error, write->error, remove->error};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(errors[i]) << operations[i];
        const QString message = errorMessage(errors[i]);
        expectFailureNames(message, operations[i], QStringLiteral("token"));
        EXPECT_TRUE(message.endsWith(QStringLiteral("did not answer within 5 s"))) << message.toStdString();
    }

    // Late answers change nothing for the callers, who have their error;
    // they also end the jobs, which would otherwise wait past the test.
    for (const char *operation : {"read token", "write token", "delete token"})
        keychain->answer(QString::fromUtf8(operation),
                         {.kind = KeychainBackend::Answer::Kind::done, .text = kSecret, .reason = {}});
    drainEvents();
}

struct AnswerCase {
    const char *name;
    KeychainBackend::Answer::Kind kind;
    // What read, write and delete make of it: the value read, or the error.
    const char *read;
    const char *write;
    const char *remove;
};

class KeychainAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(KeychainAnswer, EachOperationReadsTheKeychainsAnswer)
{
    const AnswerCase &row = GetParam();
    VirtualClock clock;
    auto keychain = std::make_shared<HeldKeychain>();
    KeychainCredentialStore store(freshService(), clock, 5s, keychain);
    const KeychainBackend::Answer answer{.kind = row.kind, .text = QStringLiteral("value"), .reason = QStringLiteral("why")};

    auto read = startTask(store.read(QStringLiteral("k")));
    auto write = startTask(store.write(QStringLiteral("k"), QStringLiteral("v")));
    auto remove = startTask(store.remove(QStringLiteral("k")));
    keychain->answer(QStringLiteral("read k"), answer);
    keychain->answer(QStringLiteral("write k"), answer);
    keychain->answer(QStringLiteral("delete k"), answer);
    ASSERT_TRUE(waitUntil([&] { return read->done && write->done && remove->done; }));

    const auto outcome = [](const std::exception_ptr &error, const QString &value) {
        return error ? errorMessage(error) : value;
    };
    EXPECT_EQ(outcome(read->error, read->value && *read->value ? **read->value : QStringLiteral("<none>")),
              QString::fromUtf8(row.read));
    EXPECT_EQ(outcome(write->error, QStringLiteral("ok")), QString::fromUtf8(row.write));
    EXPECT_EQ(outcome(remove->error, QStringLiteral("ok")), QString::fromUtf8(row.remove));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeychainAnswer,
    ::testing::Values(AnswerCase{"Done", KeychainBackend::Answer::Kind::done, "value", "ok", "ok"},
                      AnswerCase{"NotFound", KeychainBackend::Answer::Kind::notFound, "<none>",
                                 "Cannot write credential \"k\": why", "ok"},
                      AnswerCase{"Failed", KeychainBackend::Answer::Kind::failed, "Cannot read credential \"k\": why",
                                 "Cannot write credential \"k\": why", "Cannot delete credential \"k\": why"}),
    [](const auto &info) { return std::string(info.param.name); });

// A real Secret Service (gnome-keyring) on a private session bus, started on
// demand by the bus with a login keyring unlocked by a fixed password.
TEST(KeychainCredentialStoreTest, RoundTripThroughARealSecretService)
{
    TempDir dir;
    const QString home = dir.filePath(QStringLiteral("home"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
    PrivateKeyring keyring;
    const QString failure = keyring.start(environment);
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    runChildTest("RoundTrip", environment);

    ASSERT_TRUE(keyring.stop());
    // The keyring file holds the secret encrypted.
    EXPECT_TRUE(dir.exists(QStringLiteral("home/data/keyrings/login.keyring")));
    expectNoFileHoldsTheSecret(dir.path());
}

TEST(KeychainCredentialStoreChild, DISABLED_RoundTrip)
{
    KeychainCredentialStore store(freshService());
    const QString key = QStringLiteral("token");
    waitForTask(store.remove(key)); // deleting a missing entry succeeds
    EXPECT_EQ(waitForTask(store.read(key)), std::nullopt);
    waitForTask(store.write(key, QStringLiteral("first")));
    waitForTask(store.write(key, kSecret));
    EXPECT_EQ(waitForTask(store.read(key)), kSecret);
    EXPECT_EQ(waitForTask(KeychainCredentialStore(store.service()).read(key)), kSecret);
    EXPECT_EQ(waitForTask(KeychainCredentialStore(freshService()).read(key)), std::nullopt);
    waitForTask(store.remove(key));
    EXPECT_EQ(waitForTask(store.read(key)), std::nullopt);
}
