/*
 * Keeps the bindings of one preference key as a JSON object, read afresh from the preference store
 * on each call. A read looks up one member and checks it. Write and remove each become a small
 * change function, which update() queues in a chain shared by the whole process and keyed by
 * preference key. The static functions build the keys under which adapters keep their bindings.
 */
#include "agent_kernel/acp/shared_preferences_devin_session_store.h"

#include "core/errors.h"
#include "core/keyed_serial_chain.h"
#include "core/preference_store.h"

#include <nlohmann/json.hpp>

namespace {

// Every store object of a key updates it in this one chain, so that two
// read-change-write steps of the key never overlap.
KeyedSerialChain<QString> &sessionBindingUpdates()
{
    static KeyedSerialChain<QString> updates;
    return updates;
}

Json readStoredBindings(const PreferenceStore &preferences, const QString &key)
{
    const std::optional<QString> text = preferences.string(key);
    if (!text || text->isEmpty())
        return Json::object();
    std::optional<Json> bindings = json::parse(*text);
    if (!bindings || !bindings->is_object())
        return Json::object();
    return std::move(*bindings);
}

QCoro::Task<void> applySessionBindingUpdate(PreferenceStore *preferences, QString key,
                                            std::function<void(Json &)> change)
{
    // Read when the step runs, not when it is queued, so that the change builds on what the
    // previous update stored.
    Json bindings = readStoredBindings(*preferences, key);
    change(bindings);
    if (!preferences->setString(key, json::dumpText(bindings)))
        throw StateError(QStringLiteral("Could not store the ACP session bindings of ") + key);
    co_return;
}

QString kernelWord(AiKernel kernel)
{
    switch (kernel) {
    case AiKernel::devin:
        return QStringLiteral("devin");
    case AiKernel::claudeCode:
        return QStringLiteral("claude");
    case AiKernel::antigravity:
        return QStringLiteral("antigravity");
    // Named one by one instead of under a default, so that a compiler can warn when a new kernel
    // is not handled here.
    case AiKernel::kelvra:
    case AiKernel::codex:
        break;
    }
    throw ArgumentError(enumText(kernel) + QStringLiteral(" keeps no ACP session bindings"));
}

QString keyPrefix(AiKernel kernel)
{
    return QStringLiteral("tovira.") + kernelWord(kernel) + QStringLiteral("_session_bindings.");
}

} // namespace

SharedPreferencesDevinSessionStore::SharedPreferencesDevinSessionStore(PreferenceStore &preferences, QString key)
    : m_preferences(&preferences)
    , m_key(std::move(key))
{
}

QCoro::Task<std::optional<DevinSessionBinding>> SharedPreferencesDevinSessionStore::read(QString sessionId)
{
    const Json bindings = readStoredBindings(*m_preferences, m_key);
    const Json *stored = json::member(bindings, json::key(sessionId.trimmed()));
    if (!stored || !stored->is_object())
        co_return std::nullopt;
    // fromJson is lenient and leaves missing members empty, so completeness is checked here.
    DevinSessionBinding binding = DevinSessionBinding::fromJson(*stored);
    if (binding.sessionId.isEmpty() || binding.acpSessionId.isEmpty())
        co_return std::nullopt;
    co_return binding;
}

QCoro::Task<void> SharedPreferencesDevinSessionStore::write(DevinSessionBinding binding)
{
    // Name and value are copied now, since the change may run only after earlier updates of the
    // key.
    Change change = [name = json::key(binding.sessionId), value = binding.toJson()](Json &bindings) {
        bindings[name] = value;
    };
    return update(std::move(change));
}

QCoro::Task<void> SharedPreferencesDevinSessionStore::remove(QString sessionId)
{
    // Erasing a name that is not there changes nothing, but the object is still written back.
    Change change = [name = json::key(sessionId.trimmed())](Json &bindings) { bindings.erase(name); };
    return update(std::move(change));
}

QCoro::Task<void> SharedPreferencesDevinSessionStore::update(Change change)
{
    // The step needs only the preference store and the key, so it may run
    // after this object is gone.
    auto step = [preferences = m_preferences, key = m_key, change = std::move(change)] {
        // The coroutine takes key and change by value, so its frame owns them across a suspension,
        // whatever becomes of this lambda.
        return applySessionBindingUpdate(preferences, key, change);
    };
    return sessionBindingUpdates().run(m_key, std::move(step));
}

QString SharedPreferencesDevinSessionStore::kernelKey(AiKernel kernel)
{
    // "v1" cannot clash with a session key: two Base64 characters encode one byte, and the second
    // is then A, Q, g or w.
    return keyPrefix(kernel) + QStringLiteral("v1");
}

QString SharedPreferencesDevinSessionStore::sessionScopedKey(AiKernel kernel, const QString &sessionId)
{
    return keyPrefix(kernel) + sessionKey(sessionId);
}

QString SharedPreferencesDevinSessionStore::sessionKey(const QString &sessionId)
{
    return QString::fromLatin1(sessionId.trimmed().toUtf8().toBase64(QByteArray::Base64UrlEncoding
                                                                     | QByteArray::OmitTrailingEquals));
}
