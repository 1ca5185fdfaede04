#pragma once

#include "agent_kernel/kernel_account.h"
#include "l10n/tovira_localizations.h"
#include "models/model_ref.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

// The model selector's texts and menu, as values: the view draws them and
// tests read them without a widget.

// The label of a reasoning effort in the localization's language: "Light"
// for "low" and so on; suffixed and Devin efforts ("high-fast", "default",
// "none") read as Devin's; an effort without a label as it is.
QString reasoningEffortDisplayLabel(const QString &effort, const ToviraLocalizations &l10n);
// The label of a Devin model id's suffix: "Extra High · Fast", "Default"
// for none.
QString devinEffortDisplayLabel(const QString &suffix, const ToviraLocalizations &l10n);
// The face: the default label without a model, else the model id (a name,
// never translated) with the effort's label after " · " when asked for and
// present.
QString modelDisplayLabel(const QString &defaultLabel, bool showEffort, const QString &modelId, const QString &effort,
                          const ToviraLocalizations &l10n);
// Codex always shows its effort; Devin and Claude Code only when they offer
// effort choices; the other sources never.
bool modelSelectorShowsEffort(ModelSource source, const QStringList &effortOptions);
// The line of an empty kernel submenu, a localization key.
QString kernelAccountStateText(KernelAccountState state);

struct ModelSelectorLine {
    enum class Action { none, chooseModel, chooseEffort, startDevinLogin, openSettings };
    QString text;
    // The text is a localization key.
    bool translate = false;
    bool enabled = true;
    bool checked = false;
    Action action = Action::none;
    ModelRef model{};
    QString effort{};

    friend bool operator==(const ModelSelectorLine &, const ModelSelectorLine &) = default;
};

struct ModelSelectorSubmenu {
    QString title;
    bool translateTitle = false;
    QList<ModelSelectorLine> lines;

    friend bool operator==(const ModelSelectorSubmenu &, const ModelSelectorSubmenu &) = default;
};

struct ModelSelectorInputs {
    QList<ModelRef> models;
    ModelRef selected;
    KernelAccountState codex = KernelAccountState::unavailable;
    KernelAccountState devin = KernelAccountState::unavailable;
    KernelAccountState claude = KernelAccountState::unavailable;
    KernelAccountState antigravity = KernelAccountState::unavailable;
    QStringList effortOptions;
    QString selectedEffort;
};

// The submenus top to bottom; the divider and "模型设置" follow them. The
// effort lines are labelled in the localization's language.
QList<ModelSelectorSubmenu> buildModelSelectorMenu(const ModelSelectorInputs &inputs, const ToviraLocalizations &l10n);
