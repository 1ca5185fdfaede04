/*
 * Scans the list in order; a field present with an empty value yields that empty value, not none.
 */
#include "services/cloud/api_request.h"

std::optional<QByteArray> headerValue(const HttpHeaders &headers, const QByteArray &name)
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}
