#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>
#include <variant>

class Clock;

// Small typed settings under string keys. Reads come from memory; every
// write is stored at once and reports whether it was, and a write that could
// not be stored leaves memory as it was, so memory always matches the backing
// store. Runs on the event-loop thread only.
class PreferenceStore {
public:
    using Value = std::variant<QString, qint64, bool, QStringList>;
    // Sorted by key, which makes prefix scans a range walk.
    using Values = QMap<QString, Value>;

    virtual ~PreferenceStore() = default;

    PreferenceStore(const PreferenceStore &) = delete;
    PreferenceStore &operator=(const PreferenceStore &) = delete;

    // The typed readers give none both for a missing key and for a value of
    // another type; contains() tells the two apart.
    bool contains(const QString &key) const;
    std::optional<QString> string(const QString &key) const;
    std::optional<qint64> integer(const QString &key) const;
    std::optional<bool> boolean(const QString &key) const;
    std::optional<QStringList> stringList(const QString &key) const;

    // The keys starting with the prefix (all keys for an empty one), sorted.
    QStringList keys(const QString &prefix = {}) const;

    // Every write says whether it was stored; a caller that drops the answer
    // would lose a failed write without a trace.
    [[nodiscard]] bool setString(const QString &key, const QString &value);
    [[nodiscard]] bool setInteger(const QString &key, qint64 value);
    [[nodiscard]] bool setBoolean(const QString &key, bool value);
    [[nodiscard]] bool setStringList(const QString &key, const QStringList &value);
    // Removing a key that is not there succeeds without storing anything.
    [[nodiscard]] bool remove(const QString &key);
    // Every key with the prefix, stored once.
    [[nodiscard]] bool removeWithPrefix(const QString &prefix);

    // Replaces memory with what the backing store holds now; another process
    // may have changed it. False when it could not be read, and memory stays.
    bool reload();

protected:
    PreferenceStore() = default;

    // Reads the backing store; none when it cannot be read.
    virtual std::optional<Values> load() = 0;
    // Stores the complete set; false when it could not be stored.
    virtual bool persist(const Values &values) = 0;

private:
    template<typename T>
    std::optional<T> typed(const QString &key) const;
    bool set(const QString &key, Value value);
    bool commit(Values next);

    Values m_values;
};

// The values as one JSON object in a file:
// {"key": "text" | integer | true/false | ["text", ...]}.
// The file is replaced atomically on every write. Reading is lenient: a
// missing file is an empty store and members of other JSON types are
// skipped. A file that is not a JSON object is moved aside as
// "<path>.corrupt-<UTC stamp>" before the store starts empty, so the next
// write cannot destroy it; while that is impossible (or the file cannot be
// read at all) writes are refused.
class FilePreferenceStore final : public PreferenceStore {
public:
    explicit FilePreferenceStore(QString path);
    FilePreferenceStore(QString path, Clock &clock);

    const QString &path() const { return m_path; }

protected:
    std::optional<Values> load() override;
    bool persist(const Values &values) override;

private:
    QString moveAsideTarget() const;

    QString m_path;
    Clock &m_clock;
    // Set while the file on disk holds content this store could not take in.
    bool m_refuseWrites = false;
};

// The same behaviour without a file, for tests.
class MemoryPreferenceStore final : public PreferenceStore {
public:
    MemoryPreferenceStore() = default;

    // While set, writes report false and change nothing.
    void setFailWrites(bool fail) { m_failWrites = fail; }

protected:
    std::optional<Values> load() override { return m_stored; }
    bool persist(const Values &values) override;

private:
    Values m_stored;
    bool m_failWrites = false;
};
