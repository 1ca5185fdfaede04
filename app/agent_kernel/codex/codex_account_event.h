#pragma once

#include <QtCore/QString>

#include <optional>

// An account notification of the Codex app server, handed to the kernel
// manager: "account/login/completed" or "account/updated".
struct CodexAccountEvent {
    QString method{};
    // Only "account/login/completed" carries it.
    std::optional<bool> success{};
    QString error{};
    QString authMode{};
    QString planType{};

    friend bool operator==(const CodexAccountEvent &, const CodexAccountEvent &) = default;
};
