// Stores what the kernel-fixes self-test reads first, through the program's
// own stores for the user it runs as (the keychain, the preference file in
// the data folder): a program test runs it in the program's environment, so
// the values land exactly where the built program looks for them.
//
//     kernel_fixes_configuration_writer claude-key <key>
//     kernel_fixes_configuration_writer endpoint <base url> <key> <model>
//
// Exits 0 once everything is stored, 1 with the reason on standard error
// when a store refused, 2 on wrong arguments.

#include "agent_kernel/claude/claude_account.h"
#include "core/credential_store.h"
#include "core/errors.h"
#include "services/self_test/self_test_desktop_login.h"
#include "services/settings/api_endpoint_service.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <exception>

namespace {

QCoro::Task<void> storeKernelFixesConfiguration(QStringList arguments)
{
    SelfTestDesktopLogin stores(SelfTestDesktopLogin::forCurrentUser());
    if (arguments.first() == QLatin1String("claude-key")) {
        QCoro::Task<void> writing =
            stores.credentials().write(QString::fromLatin1(ClaudeAccount::kApiKeyEntry), arguments.at(1).trimmed());
        co_await std::move(writing);
    } else {
        ApiEndpointService endpoint(stores.preferences(), stores.credentials());
        QCoro::Task<bool> saving = endpoint.save(arguments.at(1), arguments.at(2), arguments.at(3));
        co_await std::move(saving);
    }
    stores.dispose();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    const bool claudeKey = arguments.size() == 2 && arguments.first() == QLatin1String("claude-key");
    const bool endpoint = arguments.size() == 4 && arguments.first() == QLatin1String("endpoint");
    if (!claudeKey && !endpoint) {
        std::fprintf(stderr, "usage: kernel_fixes_configuration_writer claude-key <key>\n"
                             "       kernel_fixes_configuration_writer endpoint <base url> <key> <model>\n");
        return 2;
    }
    try {
        QCoro::waitFor(storeKernelFixesConfiguration(arguments));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "store failed: %s\n", errorMessage(error).toUtf8().constData());
        return 1;
    }
    return 0;
}
