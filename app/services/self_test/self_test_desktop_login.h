#pragma once

#include <QtCore/QString>

#include <memory>

class AuthService;
class Clock;
class CredentialStore;
class KeychainBackend;
class LocalCacheCipher;
class PreferenceStore;

// The sign-in stored on this desktop, read the way the running program reads
// it, for the self-tests that act as the signed-in account. It owns the few
// stores the sign-in needs and nothing else of the program.
class SelfTestDesktopLogin {
public:
    struct Options {
        QString applicationSupportRoot;
        QString preferencesFile;
        QString cloudBaseUrl;
        std::shared_ptr<KeychainBackend> keychain;
        Clock *clock = nullptr;
    };

    explicit SelfTestDesktopLogin(Options options);
    ~SelfTestDesktopLogin();

    // The stores of the running program, at the cloud address it was built for.
    static Options forCurrentUser();

    AuthService &auth();
    // The stores the sign-in reads, for a test that reads more of what the
    // program keeps in them.
    PreferenceStore &preferences();
    CredentialStore &credentials();
    LocalCacheCipher &cipher();
    const QString &applicationSupportRoot() const;
    void dispose();

private:
    struct Stores;
    std::unique_ptr<Stores> m_stores;
};
