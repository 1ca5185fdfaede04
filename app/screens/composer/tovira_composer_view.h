#pragma once

#include "providers/composer/composer_paste.h"

#include <QtCore/QPointer>
#include <QtWidgets/QFrame>

class ComposerAttachmentStrip;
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

    ToviraComposerView(QWidget *parent, const ToviraLocalizationsContext &l10n, ToviraComposerState &state);
    ~ToviraComposerView() override;

    ComposerTextField *textField() const { return m_field; }
    ComposerSuggestionPopup *suggestionPopup() const { return m_popup; }
    SelectedSkillRow *skillRow() const { return m_skills; }
    ComposerAttachmentStrip *attachmentStrip() const { return m_strip; }

    // The box in the window's logical pixels (the coordinates the window's
    // drops are reported in, divided by the pixel ratio).
    std::optional<QRectF> globalRect() const override;
    qreal devicePixelRatio() const override;

    // Redraws from the state; the state's signals call it.
    void refreshSuggestions();
    void refreshAttachments();

private:
    const ToviraLocalizationsContext &m_l10n;
    ToviraComposerState &m_state;
    QPointer<ComposerSuggestionPopup> m_popup;
    SelectedSkillRow *m_skills = nullptr;
    ComposerAttachmentStrip *m_strip = nullptr;
    ComposerTextField *m_field = nullptr;
};
