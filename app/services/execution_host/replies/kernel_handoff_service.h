#pragma once

#include "agent_kernel/ai_kernel.h"
#include "core/completer.h"
#include "core/lifetime.h"
#include "services/execution_host/replies/kernel_handoff_record.h"

#include <QtCore/QHash>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

class PreferenceStore;

// Builds the context text a kernel gets when a conversation moves to it, and
// remembers per native conversation (Codex thread, ACP session, OpenCode
// session) what it has already seen: the watermark (sequence number of the
// last input it completed) and the edit branch. Both live in preferences
// under "tovira.kernel_context.v1.<sha256>" and "<that key>.branch", only
// ever grow, and are never deleted: a new native conversation has a new id
// and so new keys. The execution host owns one instance for its whole life.
//
// In every operation the kernel is the target kernel of the hand-off, and the
// context owner is the text the host uses to tell accounts and workers apart.
class KernelHandoffService {
public:
    explicit KernelHandoffService(PreferenceStore &preferences);
    KernelHandoffService(const KernelHandoffService &) = delete;
    KernelHandoffService &operator=(const KernelHandoffService &) = delete;

    // Whether the native conversation has only seen an older edit branch than
    // the record's and must be reset. Waits for a pending update of the key.
    QCoro::Task<bool> needsBranchReset(AiKernel kernel, QString nativeSessionId, QString contextOwner,
                                       KernelHandoffRecord record, QString sessionId);

    // The prompt for the kernel: the hand-off preamble, the exchanges above
    // the native conversation's watermark (when includeExchanges), and the
    // request. previousNativeConversationId is the source kernel's native
    // session id for this chat session, or "". Fails with "Kernel context
    // identity is missing" without a context owner or native session id.
    QCoro::Task<QString> prepare(bool archiveExists, QString requestText, bool includeExchanges,
                                 QString nativeSessionId, QString contextOwner, KernelHandoffRecord record,
                                 QString archiveFolder, QString sessionId, QString previousNativeConversationId,
                                 AiKernel kernel);

    // Raises the stored watermark to inputSeq and the stored branch to
    // branchSeq where they are lower; never lowers either. Runs after the
    // pending update of the same key. Fails with a StateError when a write
    // did not persist; what was persisted before stays.
    QCoro::Task<void> rememberCompletedInput(qint64 branchSeq, qint64 inputSeq, AiKernel kernel,
                                             QString nativeSessionId, QString contextOwner, QString sessionId);

private:
    struct PendingUpdate {
        quint64 id = 0;
        Completer<void> done{};
    };

    QCoro::Task<void> waitForPendingUpdate(QString key);
    void storeCompletedInput(const QString &key, qint64 branchSeq, qint64 inputSeq);

    PreferenceStore &m_preferences;
    // The latest update of each key; a later one waits for it and so does
    // every read of the key.
    QHash<QString, PendingUpdate> m_pending;
    quint64 m_lastUpdateId = 0;
    Lifetime m_lifetime;
};
