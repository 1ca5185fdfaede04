/*
 * Holds typed settings in a sorted map in memory and hands the complete set to a backing store on
 * every change. Setters and removers edit a copy and pass it to commit(), which adopts it only if
 * the subclass's persist() succeeds; reload() brings data the other way through load(). The file
 * store translates between values and JSON, and the outcome of its last load() decides whether
 * persist() may replace the file.
 */
#include "core/preference_store.h"

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/read_to_end.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

#include <utility>

// --- PreferenceStore ---

bool PreferenceStore::contains(const QString &key) const
{
    return m_values.contains(key);
}

// The type is tested before std::get, so a mismatch gives none instead of throwing. There is no
// conversion between types: a stored integer 1 is not readable as a boolean.
template<typename T>
std::optional<T> PreferenceStore::typed(const QString &key) const
{
    const auto it = m_values.constFind(key);
    if (it == m_values.cend() || !std::holds_alternative<T>(it.value()))
        return std::nullopt;
    return std::get<T>(it.value());
}

std::optional<QString> PreferenceStore::string(const QString &key) const
{
    return typed<QString>(key);
}

std::optional<qint64> PreferenceStore::integer(const QString &key) const
{
    return typed<qint64>(key);
}

std::optional<bool> PreferenceStore::boolean(const QString &key) const
{
    return typed<bool>(key);
}

std::optional<QStringList> PreferenceStore::stringList(const QString &key) const
{
    return typed<QStringList>(key);
}

QStringList PreferenceStore::keys(const QString &prefix) const
{
    QStringList result;
    // Keys sharing a prefix are adjacent in the sorted map, so the walk starts at the first key
    // not below the prefix and stops at the first mismatch. With "a.x", "b.x", "b.y" and "c", the
    // prefix "b." starts at "b.x" and stops at "c".
    for (auto it = m_values.lowerBound(prefix); it != m_values.cend() && it.key().startsWith(prefix); ++it)
        result.append(it.key());
    return result;
}

bool PreferenceStore::setString(const QString &key, const QString &value)
{
    // The alternative is named outright, here and in the other setters, so the stored type never
    // depends on how std::variant would convert the argument.
    return set(key, Value(std::in_place_type<QString>, value));
}

bool PreferenceStore::setInteger(const QString &key, qint64 value)
{
    return set(key, Value(std::in_place_type<qint64>, value));
}

bool PreferenceStore::setBoolean(const QString &key, bool value)
{
    return set(key, Value(std::in_place_type<bool>, value));
}

bool PreferenceStore::setStringList(const QString &key, const QStringList &value)
{
    return set(key, Value(std::in_place_type<QStringList>, value));
}

bool PreferenceStore::set(const QString &key, Value value)
{
    // QMap shares its data until modified, so the insertion detaches this copy and m_values keeps
    // the old set until commit() replaces it.
    Values next = m_values;
    next.insert(key, std::move(value));
    return commit(std::move(next));
}

bool PreferenceStore::remove(const QString &key)
{
    if (!m_values.contains(key))
        return true;
    Values next = m_values;
    next.remove(key);
    return commit(std::move(next));
}

bool PreferenceStore::removeWithPrefix(const QString &prefix)
{
    // The keys are collected first and then removed in a single commit, so either all of them go
    // or none. An empty prefix matches every key and empties the store.
    const QStringList doomed = keys(prefix);
    if (doomed.isEmpty())
        return true;
    Values next = m_values;
    for (const QString &key : doomed)
        next.remove(key);
    return commit(std::move(next));
}

bool PreferenceStore::reload()
{
    std::optional<Values> loaded = load();
    // Only a missing result keeps the memory. An empty set is a successful load and clears it.
    if (!loaded)
        return false;
    m_values = std::move(*loaded);
    return true;
}

bool PreferenceStore::commit(Values next)
{
    // Memory changes only after the backing store took the new set, so a
    // failed write needs no undo.
    if (!persist(next))
        return false;
    m_values = std::move(next);
    return true;
}

// --- FilePreferenceStore ---

namespace {

Json toJson(const PreferenceStore::Value &value)
{
    return std::visit(
        [](const auto &v) -> Json {
            using T = std::decay_t<decltype(v)>;
            // Strings and lists need the Qt conversions; the remaining alternatives, qint64 and
            // bool, are types Json takes directly.
            if constexpr (std::is_same_v<T, QString>)
                return json::fromString(v);
            else if constexpr (std::is_same_v<T, QStringList>)
                return json::fromStringList(v);
            else
                return Json(v);
        },
        value);
}

std::optional<PreferenceStore::Value> fromJson(const Json &value)
{
    using Value = PreferenceStore::Value;
    if (value.is_string())
        return Value(std::in_place_type<QString>, *json::asString(value));
    if (value.is_boolean())
        return Value(std::in_place_type<bool>, value.get<bool>());
    // A number that asInteger() does not accept yields none, and load() then skips that member.
    if (value.is_number()) {
        if (const std::optional<qint64> integer = json::asInteger(value))
            return Value(std::in_place_type<qint64>, *integer);
        return std::nullopt;
    }
    if (value.is_array())
        return Value(std::in_place_type<QStringList>, json::asStringList(value));
    return std::nullopt;
}

} // namespace

FilePreferenceStore::FilePreferenceStore(QString path)
    : FilePreferenceStore(std::move(path), Clock::system())
{
}

FilePreferenceStore::FilePreferenceStore(QString path, Clock &clock)
    : m_path(std::move(path))
    , m_clock(clock)
{
    // The members are initialised by now, and a virtual call from this constructor body reaches
    // this class's load(). If it fails, the store starts empty with writes refused until a later
    // reload() succeeds.
    reload();
}

std::optional<PreferenceStore::Values> FilePreferenceStore::load()
{
    const QFileInfo info(m_path);
    // With no file there is nothing a write could destroy, so an earlier refusal is lifted.
    if (!info.exists()) {
        m_refuseWrites = false;
        return Values{};
    }
    QFile file(m_path);
    std::optional<QByteArray> content;
    if (!info.isDir() && file.open(QIODevice::ReadOnly))
        content = readToEnd(file);
    if (!content) {
        // Writing now would replace settings this store never saw.
        const QString reason = info.isDir() ? QStringLiteral("it is a folder") : file.errorString();
        qWarning().noquote() << "Cannot read the preferences file" << m_path << "(" << reason
                             << "); changes will not be saved until it can be read";
        m_refuseWrites = true;
        return std::nullopt;
    }
    // Closed before the possible rename below, which Windows generally denies for an open file.
    file.close();

    const std::optional<Json> parsed = json::parse(*content);
    if (!parsed || !parsed->is_object()) {
        // Only the path goes to the log: the content may hold private values.
        const QString target = moveAsideTarget();
        // QFile::rename returns false when the target exists, so a copy moved aside earlier is not
        // overwritten.
        if (!QFile::rename(m_path, target)) {
            qWarning().noquote() << "The preferences file" << m_path
                                 << "is not a JSON object and cannot be moved aside; changes will not be saved";
            m_refuseWrites = true;
            return std::nullopt;
        }
        qWarning().noquote() << "The preferences file" << m_path << "is not a JSON object; moved it to" << target
                             << "and started with empty preferences";
        m_refuseWrites = false;
        return Values{};
    }

    Values values;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        if (std::optional<Value> value = fromJson(it.value()))
            values.insert(QString::fromStdString(it.key()), std::move(*value));
    }
    m_refuseWrites = false;
    return values;
}

bool FilePreferenceStore::persist(const Values &values)
{
    // The refusal lasts until load() succeeds again, for instance through reload() after the file
    // has become readable.
    if (m_refuseWrites) {
        qWarning().noquote() << "Preferences not saved:" << m_path << "holds content that could not be read";
        return false;
    }
    Json object = Json::object();
    // The keys are unique and sorted already; appending skips ordered_json's
    // linear duplicate search per key.
    auto &members = object.get_ref<Json::object_t &>();
    members.reserve(size_t(values.size()));
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        members.emplace_back(json::key(it.key()), toJson(it.value()));
    try {
        // The exception becomes a plain false, on which commit() leaves the memory unchanged.
        atomic_file::write(m_path, json::dump(object));
    } catch (const FileSystemError &error) {
        qWarning().noquote() << "Preferences not saved:" << error.message();
        return false;
    }
    return true;
}

QString FilePreferenceStore::moveAsideTarget() const
{
    // Zero padding keeps the fields at a fixed width: hour 7, minute 5 and second 9 give
    // "T070509Z".
    const DateTime::Fields f = m_clock.nowUtc().fields();
    const QString stamp = QStringLiteral("%1%2%3T%4%5%6Z")
                              .arg(f.year, 4, 10, QLatin1Char('0'))
                              .arg(f.month, 2, 10, QLatin1Char('0'))
                              .arg(f.day, 2, 10, QLatin1Char('0'))
                              .arg(f.hour, 2, 10, QLatin1Char('0'))
                              .arg(f.minute, 2, 10, QLatin1Char('0'))
                              .arg(f.second, 2, 10, QLatin1Char('0'));
    const QString base = m_path + QStringLiteral(".corrupt-") + stamp;
    QString target = base;
    // Two files moved aside within the same second would share a stamp, so a taken name gets "-1",
    // then "-2" and so on until one is free.
    for (int n = 1; QFileInfo::exists(target); ++n)
        target = base + QLatin1Char('-') + QString::number(n);
    return target;
}

// --- MemoryPreferenceStore ---

bool MemoryPreferenceStore::persist(const Values &values)
{
    // Returns before m_stored is touched, so a later reload() still yields the last set that was
    // accepted.
    if (m_failWrites)
        return false;
    m_stored = values;
    return true;
}
