#pragma once

#include "core/keychain_credential_store.h"

#include <QtCore/QMap>
#include <QtCore/QString>

// A keychain that always answers at once, its entries open to the test.
// While readsFail is set, every read fails as a keychain that cannot be
// reached does.
class MapKeychain final : public KeychainBackend {
public:
    QCoro::Task<Answer> read(QString service, QString key) override
    {
        if (readsFail)
            co_return Answer{.kind = Answer::Kind::failed, .text = {}, .reason = QStringLiteral("no keyring")};
        const auto it = entries.constFind(service + QLatin1Char('/') + key);
        if (it == entries.cend())
            co_return Answer{.kind = Answer::Kind::notFound, .text = {}, .reason = {}};
        co_return Answer{.kind = Answer::Kind::done, .text = *it, .reason = {}};
    }
    QCoro::Task<Answer> write(QString service, QString key, QString value) override
    {
        entries.insert(service + QLatin1Char('/') + key, value);
        co_return Answer{.kind = Answer::Kind::done, .text = {}, .reason = {}};
    }
    QCoro::Task<Answer> remove(QString service, QString key) override
    {
        entries.remove(service + QLatin1Char('/') + key);
        co_return Answer{.kind = Answer::Kind::done, .text = {}, .reason = {}};
    }

    QMap<QString, QString> entries;
    bool readsFail = false;
};
