#pragma once

#include "providers/composer/model_selector_menu.h"

#include <QtCore/QPointer>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolButton>

#include <functional>

class ToviraLocalizationsContext;

// The composer's model face and its menu: models by source, the effort
// choices and the way to the model settings. It holds no state of its own.
class ModelSelector final : public QToolButton {
    Q_OBJECT

public:
    static constexpr int kFaceHeight = 32;
    // The least of the label a narrow row leaves.
    static constexpr int kMinLabelWidth = 56;
    static constexpr int kMaxLineWidth = 240;

    // What the menu's lines do; every one is required.
    struct Actions {
        std::function<void(const ModelRef &)> chooseModel;
        std::function<void(const QString &)> chooseEffort;
        std::function<void()> openSettings;
        std::function<void()> startDevinLogin;
    };

    ModelSelector(QWidget *parent, const ToviraLocalizationsContext &l10n, Actions actions);

    void setInputs(ModelSelectorInputs inputs);
    const ModelSelectorInputs &inputs() const { return m_inputs; }
    // The face's whole text, before eliding.
    QString faceText() const { return m_face; }
    // The face asks for its whole label and gives way, eliding it, only
    // where the row has no room for it.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    QMenu *openMenu() const { return m_menu; }
    // Builds the menu; the click opens it (or closes an open one).
    QMenu *buildMenu();
    void toggleMenu();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // The width the arrow and the padding take beside the label.
    int chromeWidth() const;
    void fitLabel();

    const ToviraLocalizationsContext &m_l10n;
    const Actions m_actions;
    ModelSelectorInputs m_inputs;
    QString m_face;
    QPointer<QMenu> m_menu;
};
