#pragma once

#include "agent_kernel/acp/devin_session_store.h"
#include "agent_kernel/ai_kernel.h"
#include "core/json.h"

#include <QtCore/QString>

#include <functional>

class PreferenceStore;

// The bindings of one preference key, kept as one JSON object stored as its
// compact text under the key: each member is named by a binding's chat
// session id and holds that binding's JSON form. Members keep their order; a
// replaced binding stays in its place and a new one goes last.
//
// Updates (write, remove) of one key run one after another, also across
// store objects of the same key: each reads the stored object, changes it
// and writes it back whole. A read does not wait for queued updates. Stored
// text that is not a JSON object counts as no bindings, and the next update
// replaces it; a member that is not a binding reads as none and stays until
// an update of its session replaces or removes it.
class SharedPreferencesDevinSessionStore final : public DevinSessionStore {
public:
    // The preference store must outlive this object and every update it has
    // queued.
    SharedPreferencesDevinSessionStore(PreferenceStore &preferences, QString key);

    const QString &key() const { return m_key; }

    // Only a binding whose stored session id and agent session id are both
    // non-empty; its session id is the stored one, not the member's name.
    QCoro::Task<std::optional<DevinSessionBinding>> read(QString sessionId) override;
    // Fail with a StateError when the preference store refuses the write;
    // the next update of the key still runs.
    QCoro::Task<void> write(DevinSessionBinding binding) override;
    // Leaves "{}" under the key when the last binding goes.
    QCoro::Task<void> remove(QString sessionId) override;

    // The key of an ACP kernel's process-wide adapter (the one its account
    // manager owns): "tovira.<kernel>_session_bindings.v1", with the kernel
    // word "devin", "claude" or "antigravity". Raises an ArgumentError for a
    // kernel that does not speak ACP.
    static QString kernelKey(AiKernel kernel);
    // The key of the adapter the execution host makes for one chat session:
    // "tovira.<kernel>_session_bindings." and the session key. It holds at
    // most that session's binding.
    static QString sessionScopedKey(AiKernel kernel, const QString &sessionId);
    // The URL-safe Base64 form of the trimmed id's UTF-8 bytes, without "="
    // padding: "abc" gives "YWJj", "ab" gives "YWI".
    static QString sessionKey(const QString &sessionId);

private:
    using Change = std::function<void(Json &bindings)>;
    QCoro::Task<void> update(Change change);

    PreferenceStore *m_preferences;
    QString m_key;
};
