#pragma once

#include "providers/file_panel/right_panel_state.h"

#include <QtCore/QPointer>
#include <QtGui/QPixmap>
#include <QtWidgets/QWidget>

class QLabel;
class QListWidget;
class QListWidgetItem;
class QToolButton;
class ToviraFilePanelState;
class ToviraLocalizationsContext;
class ToviraShellScreenState;

// The small icon of a download: an arrow, a progress ring filled to the
// fraction (a quarter arc without one), a check mark, or a retry arrow.
QPixmap filePanelDownloadIcon(FilePanelDownloadState state, std::optional<double> progress);

// The file panel's view: four header buttons, the workspace path row (only
// with a workspace), the error band, and one list of the workspace entries
// followed by the session's files. It holds nothing but the selected line
// and draws the file panel's state; every action calls back into it.
class RightPanel : public QWidget {
    Q_OBJECT

public:
    // Both states must outlive the view or tell it they are going (the
    // view watches them as QObjects).
    RightPanel(ToviraLocalizationsContext &l10n, ToviraShellScreenState &shell, ToviraFilePanelState &panel,
               QWidget *parent = nullptr);
    ~RightPanel() override;

    const RightPanelState &selection() const { return m_selection; }
    // Lines in the list, in order: a workspace entry's path or a file's id.
    QStringList lineKeys() const;

private:
    void rebuild();
    void refreshHeader(const RightPanelInputs &in);
    void handleClick(QListWidgetItem *item);
    void handleDoubleClick(QListWidgetItem *item);
    void downloadSelected();
    RightPanelInputs inputs() const;

    ToviraLocalizationsContext &m_l10n;
    QPointer<ToviraShellScreenState> m_shell;
    QPointer<ToviraFilePanelState> m_panel;
    RightPanelState m_selection;
    QString m_sessionId;
    QList<PushMessage> m_files;
    QList<WorkspaceFileEntry> m_entries;

    QToolButton *m_newFile = nullptr;
    QToolButton *m_newFolder = nullptr;
    QToolButton *m_upload = nullptr;
    QToolButton *m_download = nullptr;
    QWidget *m_pathRow = nullptr;
    QWidget *m_pathDivider = nullptr;
    QToolButton *m_up = nullptr;
    QLabel *m_path = nullptr;
    QLabel *m_error = nullptr;
    QLabel *m_saved = nullptr;
    QListWidget *m_list = nullptr;
    QLabel *m_empty = nullptr;
};
