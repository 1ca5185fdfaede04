#pragma once

#include "services/workspace/opencode_file_outbox_service.h"

#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>

// One proposal an agent left in "<project>/.kelvra/binding-proposals".
struct OpenCodeProjectBindingProposal {
    // Trimmed; the entry folder's name when the manifest has none.
    QString id{};
    QString projectName{};
    QString projectPath{};

    friend bool operator==(const OpenCodeProjectBindingProposal &, const OpenCodeProjectBindingProposal &) = default;
};

// The binding-proposal outbox: one folder per proposal with a manifest.json
// of tool "kelvra_propose_project_binding", {id, project_name (1 to 200
// characters), project_path (1 to 2,048)}. It holds no state.
class OpenCodeProjectBindingOutboxService {
public:
    static constexpr int kMaxNameLength = 200;
    static constexpr int kMaxPathLength = 2048;

    using Propose = std::function<QCoro::Task<void>(OpenCodeProjectBindingProposal proposal)>;

    // Hands each valid proposal to `propose`, one at a time, and removes its
    // folder once that succeeded; the number handed on. A manifest that is
    // missing, unreadable, broken or not a valid proposal stays in place
    // (told to `skipped`) and the flush goes on; a failing `propose` ends
    // the flush, and that proposal and the later ones stay.
    QCoro::Task<int> flush(QString projectFolder, Propose propose,
                           std::function<void(const OpenCodeOutboxSkip &)> skipped = {}) const;
};
