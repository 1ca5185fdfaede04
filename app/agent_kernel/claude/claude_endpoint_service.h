#pragma once

#include "core/json_object.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

class PreferenceStore;

// The user's own Claude API base URL, kept under "claude.base_url"; an
// absent key means no custom endpoint.
class ClaudeEndpointService {
public:
    static constexpr char kBaseUrlKey[] = "claude.base_url";

    explicit ClaudeEndpointService(PreferenceStore &preferences);

    // {"baseUrl": the stored text, or ""}.
    QCoro::Task<JsonObject> readCurrent() const;
    // Trims the value and strips its trailing slashes and one trailing
    // "/v1". A result that is not an http or https URL with a host, or that
    // is plain http to a host other than this machine (the API key would
    // travel in the clear), is refused with the FormatError
    // "请输入有效的 Claude API 地址" and nothing changes. An empty result
    // removes the key.
    QCoro::Task<void> saveBaseUrl(QString value);

    // The stored form of a value, or none when it is refused.
    static std::optional<QString> normalizedBaseUrl(const QString &value);

private:
    PreferenceStore &m_preferences;
};
