#pragma once

#include "l10n/tovira_localizations.h"

#include "core/lifetime.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

class Clock;
class CredentialStore;
class PreferenceStore;
class QNetworkAccessManager;

// The user's own model endpoint as stored: each text trimmed, empty when
// unset.
struct ApiEndpointValues {
    QString baseUrl{};
    QString authToken{};
    QString model{};

    friend bool operator==(const ApiEndpointValues &, const ApiEndpointValues &) = default;
};

// The outcome of an endpoint test as the settings page shows it: the text
// as the key of the program's texts, and the values of its placeholders, so
// that it reads in the interface's language.
struct ApiEndpointTestResult {
    bool success = false;
    QString message{};
    ToviraTextArgs args{};

    friend bool operator==(const ApiEndpointTestResult &, const ApiEndpointTestResult &) = default;
};

struct ApiEndpointServiceOptions {
    // Request time-outs; the system clock when none.
    Clock *clock = nullptr;
    // Not owned; the service makes its own when none.
    QNetworkAccessManager *client = nullptr;
    // The most bytes an answer may hold; past it the request fails.
    qint64 answerLimit = qint64(8) << 20;
};

// The user's own model endpoint, which speaks an Anthropic-style messages
// interface: its base URL and default model in the preference store, its key
// in the credential store. It tests the endpoint with one short request and
// lists its models.
//
// A base URL must be an http or https address with a host: anything else
// (file:, qrc:, no host) is refused with ArgumentError "请输入有效的 API 地址",
// before anything is stored or sent. Requests follow no redirect, so the
// key goes nowhere but to the address the user gave.
class ApiEndpointService {
public:
    static constexpr char kBaseUrlKey[] = "api_endpoint.base_url";
    static constexpr char kModelKey[] = "api_endpoint.model";
    // The credential entry of the key; also the preference key under which
    // older versions kept it in plain text.
    static constexpr char kAuthTokenKey[] = "api_endpoint.auth_token";
    static constexpr std::chrono::seconds kTestTimeout{30};
    static constexpr std::chrono::seconds kModelsTimeout{15};

    ApiEndpointService(PreferenceStore &preferences, CredentialStore &credentials,
                       ApiEndpointServiceOptions options = {});
    ~ApiEndpointService();
    ApiEndpointService(const ApiEndpointService &) = delete;
    ApiEndpointService &operator=(const ApiEndpointService &) = delete;

    // The stored values. A key still kept in the preference file is moved
    // into the credential store first (unless that holds one already), and
    // the plain copy is deleted every time. Failures of either store are
    // raised.
    QCoro::Task<ApiEndpointValues> readStoredCurrent();
    // Stores the three values trimmed, the base URL without trailing "/".
    // True when no base URL was stored before.
    QCoro::Task<bool> save(QString baseUrl, QString authToken, QString model);
    // Writes the values trimmed; an empty key deletes the stored one.
    QCoro::Task<void> storeCurrent(ApiEndpointValues values);

    // Posts one short message. Every answer becomes a result; a time-out
    // (30 s) or a failed connection is raised.
    QCoro::Task<ApiEndpointTestResult> testConnection(QString baseUrl, QString apiKey, QString model);
    // The endpoint's model ids, in its order. Raises HttpError "HTTP <status>"
    // outside 2xx, FormatError "解析模型列表失败：<body start>" for an answer
    // that is not a model list, and the time-out (15 s) or connection failure.
    QCoro::Task<QStringList> fetchModels(QString baseUrl, QString apiKey);

    // The base URL as stored: trimmed, trailing "/" removed; none when it is
    // neither empty nor an http or https address with a host.
    static std::optional<QString> normalizedBaseUrl(const QString &baseUrl);
    // "<base>/messages" or "<base>/v1/messages" (and the same for "models"):
    // a base with or without a final "/v1" reaches the same path.
    static QUrl requestUrl(const QString &baseUrl, const QString &endpoint);

private:
    struct Answer {
        int status = 0;
        QByteArray body;
    };

    QCoro::Task<Answer> exchange(QByteArray method, QUrl url, QString apiKey, std::optional<QByteArray> body,
                                 std::chrono::seconds timeout);

    PreferenceStore &m_preferences;
    CredentialStore &m_credentials;
    Clock &m_clock;
    std::unique_ptr<QNetworkAccessManager> m_ownedClient;
    QNetworkAccessManager *m_client = nullptr;
    qint64 m_answerLimit;
    // Ended first in the destructor.
    std::optional<Lifetime> m_lifetime{std::in_place};
};
