#pragma once

#include "agent_kernel/ai_kernel.h"
#include "models/model_ref.h"

#include <QtCore/QString>

#include <optional>

struct PushMessage;

// The kernel that runs a model of the source: the own kernel for the
// platform's models and for the user's endpoint.
AiKernel kernelForModelSource(ModelSource source);

// The kernel, model and efforts the next message of the selected session
// runs with, as the composer shows them.
struct ComposerModelSelection {
    ModelRef selectedModel;
    AiKernel selectedKernel = AiKernel::kelvra;
    QString codexEffort;
    QString devinEffort;
    QString claudeEffort;
    bool userApiSelected = false;
    qint64 profileRevision = 0;

    // The effort of the selected kernel; empty for kernels without efforts.
    QString activeEffort() const;
    // The wire name of the selected model's source.
    QString modelSourceText() const;
    // Skill ids travel only with the own kernel and a platform model.
    bool carriesSkills() const { return selectedKernel == AiKernel::kelvra && !userApiSelected; }

    friend bool operator==(const ComposerModelSelection &, const ComposerModelSelection &) = default;
};

// The model a sent message ran with, from its metadata; none without one.
std::optional<ModelRef> modelRefForMessage(const PushMessage &message);
