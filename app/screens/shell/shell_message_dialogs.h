#pragma once

#include "providers/shell/shell_services.h"

#include <QtCore/QPointer>
#include <QtWidgets/QDialog>

#include <functional>

// The main screen's approval and user-input dialogs: modal, closed only by
// their buttons. Texts go through the given lookup.
class ShellMessageDialogs final : public ShellDialogs {
public:
    using Translate = std::function<QString(const QString &source)>;

    ShellMessageDialogs(QWidget *parent, Translate translate);
    ~ShellMessageDialogs() override;

    QCoro::Task<std::optional<bool>> askApproval(QString title, QString detail) override;
    QCoro::Task<std::optional<QStringList>> askUserInput(QString title,
                                                         QList<ShellUserInputQuestion> questions) override;
    void closeAll() override;

private:
    QPointer<QWidget> m_parent;
    Translate m_translate;
    QPointer<QDialog> m_open;
};
