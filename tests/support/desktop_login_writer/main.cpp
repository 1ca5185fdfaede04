// Signs an account in the way the program does and stores the sign-in where
// the program reads it: the system keychain and the preferences of the user
// it runs as. Tests run it in the environment they start the program in.
//
//     TOVIRA_DESKTOP_LOGIN_PASSWORD=<password> desktop_login_writer <cloud address> <account>

#include "services/cloud/auth_service.h"
#include "services/self_test/self_test_desktop_login.h"

#include <QtCore/QCoreApplication>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <exception>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: TOVIRA_DESKTOP_LOGIN_PASSWORD=<password> desktop_login_writer <cloud address> "
                             "<account>\n");
        return 2;
    }
    SelfTestDesktopLogin::Options options = SelfTestDesktopLogin::forCurrentUser();
    options.cloudBaseUrl = QString::fromLocal8Bit(argv[1]);
    const QString account = QString::fromLocal8Bit(argv[2]);
    const QString password = qEnvironmentVariable("TOVIRA_DESKTOP_LOGIN_PASSWORD");
    try {
        SelfTestDesktopLogin login(options);
        QCoro::waitFor(login.auth().load());
        const std::optional<QString> refused = QCoro::waitFor(login.auth().login(account, password));
        const bool kept = login.auth().isLoggedIn();
        login.dispose();
        if (refused) {
            std::fprintf(stderr, "sign-in refused: %s\n", qPrintable(*refused));
            return 1;
        }
        if (!kept) {
            std::fprintf(stderr, "sign-in accepted but not kept\n");
            return 1;
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "sign-in failed: %s\n", error.what());
        return 1;
    }
    return 0;
}
