#pragma once

#include <QtCore/QString>

enum class KernelAccountState {
    unavailable,
    signedOut,
    signingIn,
    signedIn,
    error,
};

QString enumName(KernelAccountState state);
QString enumText(KernelAccountState state);

// A kernel's sign-in status. Every text is "" when unknown.
struct KernelAccountStatus {
    KernelAccountState state = KernelAccountState::unavailable;
    // The account type the kernel reports, e.g. its auth mode or its name.
    QString authType{};
    QString email{};
    // Plan or account label.
    QString planType{};
    // Shown in the error state.
    QString error{};

    friend bool operator==(const KernelAccountStatus &, const KernelAccountStatus &) = default;
};

// All three are empty when the kernel signs in on its own.
struct KernelLoginChallenge {
    // Browser sign-in.
    QString authUrl{};
    // Device verification.
    QString verificationUrl{};
    // The device code to enter.
    QString userCode{};

    friend bool operator==(const KernelLoginChallenge &, const KernelLoginChallenge &) = default;
};
