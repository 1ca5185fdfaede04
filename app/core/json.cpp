#include "core/json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace json {

namespace {

// The library's own document builder, stopped at the first level deeper
// than the limit. The builder keeps its open values on a heap stack, so
// neither parsing nor the partial value left behind recurses.
class DepthLimitedBuilder {
public:
    explicit DepthLimitedBuilder(Json &root)
        : m_builder(root, false)
    {
    }

    const QString &error() const { return m_error; }

    bool null() { return m_builder.null(); }
    bool boolean(bool value) { return m_builder.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return m_builder.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return m_builder.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t &text)
    {
        return m_builder.number_float(value, text);
    }
    bool string(Json::string_t &value) { return m_builder.string(value); }
    bool binary(Json::binary_t &value) { return m_builder.binary(value); }
    bool key(Json::string_t &value) { return m_builder.key(value); }
    bool start_object(std::size_t size) { return enter() && m_builder.start_object(size); }
    bool end_object()
    {
        --m_depth;
        return m_builder.end_object();
    }
    bool start_array(std::size_t size) { return enter() && m_builder.start_array(size); }
    bool end_array()
    {
        --m_depth;
        return m_builder.end_array();
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &failure)
    {
        m_error = QString::fromUtf8(failure.what());
        return false;
    }

private:
    bool enter()
    {
        if (++m_depth <= kMaxDepth)
            return true;
        m_error = QStringLiteral("nesting deeper than %1 levels").arg(kMaxDepth);
        return false;
    }

    nlohmann::detail::json_sax_dom_parser<Json> m_builder;
    int m_depth = 0;
    QString m_error;
};

} // namespace

std::optional<Json> parse(const QByteArray &utf8, QString *error)
{
    Json value;
    DepthLimitedBuilder builder(value);
    if (!Json::sax_parse(utf8.cbegin(), utf8.cend(), &builder)) {
        if (error)
            *error = builder.error();
        return std::nullopt;
    }
    return value;
}

std::optional<Json> parse(const QString &text, QString *error)
{
    return parse(text.toUtf8(), error);
}

QByteArray dump(const Json &value)
{
    const std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    return QByteArray(text.data(), qsizetype(text.size()));
}

QString dumpText(const Json &value)
{
    return QString::fromUtf8(dump(value));
}

Json fromString(const QString &text)
{
    return Json(text.toStdString());
}

Json fromStringList(const QStringList &list)
{
    Json array = Json::array();
    for (const QString &item : list)
        array.push_back(item.toStdString());
    return array;
}

std::string key(const QString &text)
{
    return text.toStdString();
}

const Json *member(const Json &object, std::string_view key)
{
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    if (it == object.end())
        return nullptr;
    return &*it;
}

std::optional<QString> asString(const Json &value)
{
    if (!value.is_string())
        return std::nullopt;
    const auto &s = value.get_ref<const std::string &>();
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

std::optional<qint64> asInteger(const Json &value)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<quint64>();
        if (u > quint64(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(u);
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // 2^63 is the first real that no longer fits.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return qint64(d);
    }
    return std::nullopt;
}

std::optional<qint64> asIntegerLenient(const Json &value)
{
    if (auto i = asInteger(value))
        return i;
    if (value.is_string()) {
        bool ok = false;
        const qint64 parsed = asString(value)->trimmed().toLongLong(&ok, 10);
        if (ok)
            return parsed;
    }
    return std::nullopt;
}

QStringList asStringList(const Json &value)
{
    QStringList list;
    if (!value.is_array())
        return list;
    for (const Json &item : value) {
        if (auto s = asString(item))
            list.push_back(*s);
    }
    return list;
}

std::optional<QString> asTextForm(const Json &value)
{
    if (value.is_null())
        return std::nullopt;
    if (value.is_string())
        return asString(value);
    if (value.is_boolean())
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    return dumpText(value);
}

std::optional<QString> presentTextForm(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    return value ? asTextForm(*value) : std::nullopt;
}

QString textForm(const Json &object, std::string_view key)
{
    return presentTextForm(object, key).value_or(QString());
}

std::optional<qint64> asIntegerTruncating(const Json &value)
{
    if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());
        if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return qint64(d);
        return std::nullopt;
    }
    return asIntegerLenient(value);
}

std::optional<qint64> integerTruncating(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    return value ? asIntegerTruncating(*value) : std::nullopt;
}

std::optional<QString> string(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    return value ? asString(*value) : std::nullopt;
}

QString text(const Json &object, std::string_view key, const QString &fallback)
{
    return string(object, key).value_or(fallback);
}

std::optional<qint64> integer(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    return value ? asInteger(*value) : std::nullopt;
}

qint64 integerOr(const Json &object, std::string_view key, qint64 fallback)
{
    return integer(object, key).value_or(fallback);
}

std::optional<qint64> integerLenient(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    return value ? asIntegerLenient(*value) : std::nullopt;
}

std::optional<double> number(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_number())
        return std::nullopt;
    return value->get<double>();
}

std::optional<bool> boolean(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    if (!value || !value->is_boolean())
        return std::nullopt;
    return value->get<bool>();
}

bool booleanOr(const Json &object, std::string_view key, bool fallback)
{
    return boolean(object, key).value_or(fallback);
}

QStringList stringList(const Json &object, std::string_view key)
{
    const Json *value = member(object, key);
    return value ? asStringList(*value) : QStringList{};
}

} // namespace json
