#pragma once

#include "providers/composer/composer_action_state.h"
#include "providers/composer/composer_paste.h"

#include <QtCore/QPointer>
#include <QtWidgets/QFrame>

#include <functional>

class ComposerAttachmentStrip;
class ComposerSendButton;
class ModelSelector;
class ToviraCompactMenuButton;
class ComposerSuggestionPopup;
class ComposerTextField;
class SelectedSkillRow;
class ToviraComposerState;
class ToviraLocalizationsContext;

// The composer's box, as the main screen places it in its composer slot:
// the suggestion popup above, the skill chips, the attachment strip and the
// text area. It draws the composer state and calls back into it; it is also
// the target that the window's file drops are tested against.
class ToviraComposerView final : public QFrame, public ComposerDropTarget {
    Q_OBJECT

public:
    // The object name that marks the drop target.
    static constexpr const char *kDropTargetKey = "desktop-composer";

    // The screen's own answers to the model menu: the model settings page
    // and the Devin sign-in. Both are required.
    struct Joins {
        std::function<void()> openModelSettings;
        std::function<void()> startDevinLogin;
    };

    ToviraComposerView(QWidget *parent, const ToviraLocalizationsContext &l10n, ToviraComposerState &state,
                       Joins joins);
    ~ToviraComposerView() override;

    ComposerTextField *textField() const { return m_field; }
    ComposerSuggestionPopup *suggestionPopup() const;
    SelectedSkillRow *skillRow() const { return m_skills; }
    ComposerAttachmentStrip *attachmentStrip() const { return m_strip; }
    ComposerSendButton *sendButton() const { return m_sendButton; }
    ModelSelector *modelSelector() const { return m_selector; }
    ToviraCompactMenuButton *attachmentMenu() const { return m_attachMenu; }

    // The selected session's agent works (its chat state's working flag).
    void setWorking(bool working);
    bool working() const { return m_working; }
    // The state the round button had at its last redraw; Enter sends only
    // in the send state.
    ComposerActionState actionState() const;

    // The box in the window's logical pixels (the coordinates the window's
    // drops are reported in, divided by the pixel ratio).
    std::optional<QRectF> globalRect() const override;
    qreal devicePixelRatio() const override;

    // Redraws from the state; the state's signals call it.
    void refreshSuggestions();
    void refreshAttachments();
    void refreshActions();
    void refreshModels();

private:
    // The texts of the field and the attachment menu in the current language.
    void retranslate();
    const ToviraLocalizationsContext &m_l10n;
    ToviraComposerState &m_state;
    QPointer<ComposerSuggestionPopup> m_popup;
    SelectedSkillRow *m_skills = nullptr;
    ComposerAttachmentStrip *m_strip = nullptr;
    ComposerTextField *m_field = nullptr;
    ToviraCompactMenuButton *m_attachMenu = nullptr;
    ModelSelector *m_selector = nullptr;
    ComposerSendButton *m_sendButton = nullptr;
    bool m_working = false;
};
