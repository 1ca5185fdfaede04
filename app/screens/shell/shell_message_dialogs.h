#pragma once

#include "providers/shell/shell_services.h"

#include <QtCore/QPointer>
#include <QtWidgets/QDialog>

#include <functional>

// The main screen's dialogs: kernel approvals and user input (modal, closed
// only by their buttons), session settings, delete confirmation, the
// project menu, renaming, project creation and the create-folder dialog.
// Texts go through the given lookup.
class ShellMessageDialogs final : public ShellDialogs {
public:
    using Translate = std::function<QString(const QString &source)>;

    ShellMessageDialogs(QWidget *parent, Translate translate);
    ~ShellMessageDialogs() override;

    QCoro::Task<std::optional<bool>> askApproval(QString title, QString detail) override;
    QCoro::Task<std::optional<QStringList>> askUserInput(QString title,
                                                         QList<ShellUserInputQuestion> questions) override;
    QCoro::Task<std::optional<ShellSessionSettingsAnswer>> askSessionSettings(ShellSessionSettingsForm form) override;
    QCoro::Task<bool> confirmDeleteSession(QString sessionId) override;
    QCoro::Task<std::optional<QString>> askProjectAction(ShellProjectMenu menu) override;
    QCoro::Task<std::optional<QString>> askProjectName(QString current) override;
    QCoro::Task<std::optional<ShellNewProjectAnswer>> askNewProject() override;
    void closeAll() override;

    // The create-folder dialog: the new folder's absolute path, or none.
    QCoro::Task<std::optional<QString>> askNewProjectFolder(QWidget *parent, QString initialPath);

private:
    QPointer<QWidget> m_parent;
    Translate m_translate;
    QPointer<QDialog> m_open;
};
