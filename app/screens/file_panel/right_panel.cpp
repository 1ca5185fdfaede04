/*
 * Draws the right-hand file panel: a header of actions, a path row, notices, and one list that
 * shows the workspace entries first and the session's files after them. State signals lead to
 * rebuild(), which takes one snapshot through inputs() and fills the widgets and rows from it; the
 * delegate then paints each row from its item data alone. The selection is kept in m_selection,
 * not in the list view, so it survives a refill. Clicks change that selection and the header,
 * while double clicks and header buttons start detached actions on the panel state, whose change
 * signal brings the result back.
 */
#include "screens/file_panel/right_panel.h"

#include "l10n/tovira_localizations_context.h"
#include "providers/chat/message_provider.h"
#include "providers/file_panel/file_panel_names.h"
#include "providers/file_panel/tovira_file_panel_state.h"
#include "providers/shell/tovira_shell_screen_state.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"

#include <QtCore/QDir>
#include <QtCore/QTimer>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QListWidget>
#include <QtWidgets/QStyledItemDelegate>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <qcoro/qcorotask.h>

namespace {

constexpr int kRightPanelHeaderHeight = 58;
constexpr int kRightPanelPathRowHeight = 36;
constexpr int kRightPanelLineHeight = 52;
constexpr int kRightPanelLineGap = 2;
constexpr int kRightPanelLineIcon = 20;
constexpr int kRightPanelDownloadIcon = 19;
constexpr int kRightPanelHeaderIcon = 18;
// Caps the height of the error band, so a long message cannot push the list out of the panel.
constexpr int kRightPanelErrorLines = 3;

// What a row carries for the delegate. A role that was not set reads as an invalid variant, which
// gives false for the flags; workspace rows rely on this and never set
// rightPanelDetailIsErrorRole.
enum RightPanelRole {
    rightPanelKindRole = Qt::UserRole + 1,
    rightPanelNameRole,
    rightPanelDetailRole,
    rightPanelDetailIsErrorRole,
    rightPanelStateRole,
    rightPanelProgressRole,
    rightPanelSelectedRole,
};

// An entry is a plain file of the workspace, a folder is a directory of it, and a file comes from
// the session's messages. The value travels through the item data as an int.
enum class RightPanelLineKind { entry, folder, file };

// The drawing code here gets its colours and fonts through this one function, so the panel's theme
// is chosen in a single place.
const ToviraDesktopTheme &rightPanelTheme()
{
    return ToviraDesktopTheme::light();
}

// Runs a panel action the view does not wait for; failures are the state's
// to report.
void startRightPanelAction(ToviraFilePanelState *panel, const char *event, QCoro::Task<void> task)
{
    // Callers test the pointer too, because building the task argument already calls a method on
    // the panel.
    if (panel)
        panel->startDetached(event, std::move(task));
}

QToolButton *rightPanelButton(const char *objectName, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setAutoRaise(true);
    button->setIconSize(QSize(kRightPanelHeaderIcon, kRightPanelHeaderIcon));
    button->setFixedSize(32, 32);
    return button;
}

QIcon rightPanelGlyph(const QString &name)
{
    const ToviraDesktopTheme &theme = rightPanelTheme();
    QIcon icon;
    icon.addPixmap(toviraGlyphPixmap(name, kRightPanelHeaderIcon, theme.colors.onSurface), QIcon::Normal);
    // A disabled button is drawn pale.
    icon.addPixmap(toviraGlyphPixmap(name, kRightPanelHeaderIcon, theme.colors.outlineVariant), QIcon::Disabled);
    return icon;
}

// Draws the download ring: a full circle in the track colour, then an arc for the share that is
// done.
QPixmap progressRing(std::optional<double> fraction, const QColor &colour, const QColor &track)
{
    QPixmap pixmap(kRightPanelDownloadIcon, kRightPanelDownloadIcon);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is 2 wide and reaches 1 pixel to each side of the line, so the inset of 2 keeps the
    // stroke inside the pixmap: 19 pixels leave a ring of 15.
    const QRectF ring(2, 2, kRightPanelDownloadIcon - 4, kRightPanelDownloadIcon - 4);
    painter.setPen(QPen(track, 2));
    painter.drawEllipse(ring);
    painter.setPen(QPen(colour, 2, Qt::SolidLine, Qt::RoundCap));
    // Without a fraction the ring shows a quarter arc: the size is unknown.
    const double share = fraction ? std::clamp(*fraction, 0.0, 1.0) : 0.25;
    // Qt counts arcs in sixteenths of a degree, counter-clockwise from three o'clock. Starting at
    // 90 * 16 puts the start at the top and the minus sign runs clockwise: a share of 0.5 gives a
    // span of -2880, half a turn.
    painter.drawArc(ring, 90 * 16, -int(share * 360 * 16));
    return pixmap;
}

class RightPanelLineDelegate final : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The height includes the gap below the line, 52 + 2 = 54, and paint() takes the 2 off again.
    // Both must use the same constant or the lines touch or overlap.
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &) const override
    {
        return QSize(option.rect.width(), kRightPanelLineHeight + kRightPanelLineGap);
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const ToviraDesktopTheme &theme = rightPanelTheme();
        // The view uses the same painter for the other rows, so pen, font and render hints are put
        // back by the restore at the end.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRect line = option.rect.adjusted(8, 0, -8, -kRightPanelLineGap);
        if (index.data(rightPanelSelectedRole).toBool()) {
            QPainterPath path;
            path.addRoundedRect(line, 8, 8);
            painter->fillPath(path, theme.shell.selectedRow);
        }
        // Only folders get their own glyph and colour; workspace files and session files look
        // alike here.
        const auto kind = RightPanelLineKind(index.data(rightPanelKindRole).toInt());
        const QString glyph = kind == RightPanelLineKind::folder ? QStringLiteral("folder") : QStringLiteral("file");
        const QRect iconRect(line.left() + 8, line.center().y() - kRightPanelLineIcon / 2, kRightPanelLineIcon, kRightPanelLineIcon);
        painter->drawPixmap(iconRect, toviraGlyphPixmap(glyph, kRightPanelLineIcon,
                                                         kind == RightPanelLineKind::folder ? theme.colors.primary
                                                                                            : theme.mutedText));
        const auto state = FilePanelDownloadState(index.data(rightPanelStateRole).toInt());
        // The right limit of the text. It starts 8 inside the line and moves left by 19 + 8 = 27
        // when a state icon is drawn, so both texts are elided before they reach the icon.
        int right = line.right() - 8;
        if (state != FilePanelDownloadState::idle) {
            // The role is set only when a fraction is known; an invalid variant becomes nullopt
            // and the ring shows its quarter arc.
            const QVariant progress = index.data(rightPanelProgressRole);
            const QPixmap icon = filePanelDownloadIcon(
                state, progress.isValid() ? std::optional<double>(progress.toDouble()) : std::nullopt);
            painter->drawPixmap(right - kRightPanelDownloadIcon, line.center().y() - kRightPanelDownloadIcon / 2, icon);
            right -= kRightPanelDownloadIcon + 8;
        }
        const int textLeft = iconRect.right() + 10;
        const QFont nameFont = theme.font(theme.text.bodyMedium);
        const QFont detailFont = theme.font(theme.text.bodySmall);
        const QRect nameRect(textLeft, line.top() + 7, right - textLeft, QFontMetrics(nameFont).height());
        painter->setFont(nameFont);
        painter->setPen(theme.colors.onSurface);
        painter->drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(nameFont).elidedText(index.data(rightPanelNameRole).toString(), Qt::ElideRight,
                                                            nameRect.width()));
        // The detail line hangs from the bottom of the name line, so a larger name font moves it
        // down instead of overlapping it.
        const QRect detailRect(textLeft, nameRect.bottom() + 3, right - textLeft, QFontMetrics(detailFont).height());
        painter->setFont(detailFont);
        painter->setPen(index.data(rightPanelDetailIsErrorRole).toBool() ? theme.colors.error : theme.mutedText);
        painter->drawText(detailRect, Qt::AlignLeft | Qt::AlignVCenter,
                          QFontMetrics(detailFont).elidedText(index.data(rightPanelDetailRole).toString(), Qt::ElideRight,
                                                              detailRect.width()));
        painter->restore();
    }
};

QWidget *rightPanelDivider(QWidget *parent)
{
    auto *divider = new QWidget(parent);
    divider->setFixedHeight(1);
    divider->setAttribute(Qt::WA_StyledBackground);
    // HexArgb keeps the alpha channel of the colour, which the default colour name would drop.
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(rightPanelTheme().divider.name(QColor::HexArgb)));
    return divider;
}

} // namespace

// Picks the icon for a download state, for the header button and the rows alike. The progress
// counts only while downloading, and a failed download shows the reload glyph in the error colour.
QPixmap filePanelDownloadIcon(FilePanelDownloadState state, std::optional<double> progress)
{
    const ToviraDesktopTheme &theme = rightPanelTheme();
    switch (state) {
    case FilePanelDownloadState::downloading:
        return progressRing(progress, theme.colors.primary, theme.colors.outlineVariant);
    case FilePanelDownloadState::done:
        return toviraGlyphPixmap(QStringLiteral("circle-check"), kRightPanelDownloadIcon, theme.colors.primary);
    case FilePanelDownloadState::error:
        return toviraGlyphPixmap(QStringLiteral("refresh-cw"), kRightPanelDownloadIcon, theme.colors.error);
    // Idle leaves the switch for the plain download glyph below. There is no default label, so a
    // compiler can warn when a new state is not handled.
    case FilePanelDownloadState::idle:
        break;
    }
    return toviraGlyphPixmap(QStringLiteral("download"), kRightPanelDownloadIcon, theme.colors.onSurface);
}

// Builds the widgets first, then connects the signals, and fills everything from the state last.
RightPanel::RightPanel(ToviraLocalizationsContext &l10n, ToviraShellScreenState &shell, ToviraFilePanelState &panel,
                       QWidget *parent)
    : QWidget(parent)
    , m_l10n(l10n)
    , m_shell(&shell)
    , m_panel(&panel)
{
    const ToviraDesktopTheme &theme = rightPanelTheme();
    setObjectName(QStringLiteral("right_panel"));
    // A QWidget subclass paints the background and border of its style sheet only with this
    // attribute. The id selector below keeps the border off the child widgets.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#right_panel { background: %1; border-left: 1px solid %2; }")
                      .arg(theme.colors.surfaceContainerLowest.name(QColor::HexArgb),
                           theme.divider.name(QColor::HexArgb)));
    auto *column = new QVBoxLayout(this);
    // The left margin of 1 keeps the children from covering the panel's 1 pixel border.
    column->setContentsMargins(1, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("file_panel_header"));
    header->setFixedHeight(kRightPanelHeaderHeight);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(16, 0, 10, 0);
    headerRow->setSpacing(2);
    auto *title = new QLabel(m_l10n.tr(QStringLiteral("文件")), header);
    QFont titleFont = theme.font(theme.text.titleMedium);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    headerRow->addWidget(title);
    headerRow->addStretch(1);
    m_newFile = rightPanelButton("file_panel_new_file", header);
    m_newFolder = rightPanelButton("file_panel_new_folder", header);
    m_upload = rightPanelButton("file_panel_upload", header);
    m_download = rightPanelButton("file_panel_download", header);
    for (QToolButton *button : {m_newFile, m_newFolder, m_upload, m_download})
        headerRow->addWidget(button);
    column->addWidget(header);

    // This divider belongs to the path row and is hidden with it; the one below the row stays, so
    // the header is still set off from the list.
    m_pathDivider = rightPanelDivider(this);
    column->addWidget(m_pathDivider);
    m_pathRow = new QWidget(this);
    m_pathRow->setObjectName(QStringLiteral("file_panel_path_row"));
    m_pathRow->setFixedHeight(kRightPanelPathRowHeight);
    auto *pathLayout = new QHBoxLayout(m_pathRow);
    pathLayout->setContentsMargins(10, 0, 16, 0);
    pathLayout->setSpacing(4);
    m_up = rightPanelButton("file_panel_up", m_pathRow);
    m_up->setFixedSize(28, 28);
    m_up->setIcon(rightPanelGlyph(QStringLiteral("arrow-up")));
    m_up->setToolTip(m_l10n.tr(QStringLiteral("上一级")));
    m_path = new QLabel(m_pathRow);
    m_path->setObjectName(QStringLiteral("file_panel_path"));
    m_path->setFont(theme.font(theme.text.bodySmall));
    pathLayout->addWidget(m_up);
    pathLayout->addWidget(m_path, 1);
    column->addWidget(m_pathRow);
    column->addWidget(rightPanelDivider(this));

    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("file_panel_error"));
    m_error->setWordWrap(true);
    m_error->setFont(theme.font(theme.text.bodySmall));
    QColor band = theme.colors.error;
    band.setAlpha(24);
    m_error->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; padding: 8px 16px; }")
                               .arg(theme.colors.error.name(QColor::HexArgb), band.name(QColor::HexArgb)));
    // Three lines of text plus the 8 + 8 of vertical padding from the style sheet: with a line
    // spacing of 15 the band stops at 61 pixels.
    m_error->setMaximumHeight(QFontMetrics(m_error->font()).lineSpacing() * kRightPanelErrorLines + 16);
    column->addWidget(m_error);
    // Where the last download went: a save the user cannot find is lost.
    m_saved = new QLabel(this);
    m_saved->setObjectName(QStringLiteral("file_panel_saved"));
    m_saved->setWordWrap(true);
    // Lets the user mark and copy the path.
    m_saved->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_saved->setFont(theme.font(theme.text.bodySmall));
    m_saved->setStyleSheet(QStringLiteral("QLabel { color: %1; padding: 8px 16px; }").arg(theme.mutedText.name()));
    m_saved->hide();
    column->addWidget(m_saved);

    m_list = new QListWidget(this);
    m_list->setObjectName(QStringLiteral("file_panel_list"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setItemDelegate(new RightPanelLineDelegate(m_list));
    // The view keeps no selection of its own, since clearing the list would lose it. The mark is
    // drawn from rightPanelSelectedRole, which comes from m_selection.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    // Lets the view measure one row for all of them. This holds only while sizeHint() gives the
    // same height for each row.
    m_list->setUniformItemSizes(true);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setStyleSheet(QStringLiteral("QListWidget { background: transparent; padding-top: 6px; }"));
    column->addWidget(m_list, 1);
    // Shares the column's stretch with the list; rebuild() shows exactly one of the two.
    m_empty = new QLabel(m_l10n.tr(QStringLiteral("暂无文件")), this);
    m_empty->setObjectName(QStringLiteral("file_panel_empty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setFont(theme.font(theme.text.bodySmall));
    QPalette muted = m_empty->palette();
    muted.setColor(QPalette::WindowText, theme.mutedText);
    m_empty->setPalette(muted);
    column->addWidget(m_empty, 1);

    connect(m_newFile, &QToolButton::clicked, this,
            [this] {
                if (m_panel)
                    startRightPanelAction(m_panel, "file_panel_create_failed", m_panel->createWorkspaceFile());
            });
    connect(m_newFolder, &QToolButton::clicked, this,
            [this] {
                if (m_panel)
                    startRightPanelAction(m_panel, "file_panel_create_failed", m_panel->createWorkspaceFolder());
            });
    connect(m_upload, &QToolButton::clicked, this,
            [this] {
                if (m_panel)
                    startRightPanelAction(m_panel, "file_panel_upload_failed", m_panel->uploadFromFilePanel());
            });
    connect(m_download, &QToolButton::clicked, this, &RightPanel::downloadSelected);
    connect(m_up, &QToolButton::clicked, this,
            [this] {
                if (m_panel)
                    startRightPanelAction(m_panel, "file_panel_listing_failed", m_panel->workspaceUp());
            });
    connect(m_list, &QListWidget::itemClicked, this, &RightPanel::handleClick);
    connect(m_list, &QListWidget::itemDoubleClicked, this, &RightPanel::handleDoubleClick);

    // These sources share one full redraw, so no handler has to know which part of the state has
    // changed.
    connect(&panel, &ToviraFilePanelState::changed, this, &RightPanel::rebuild);
    connect(&shell, &ToviraShellScreenState::selectedProviderChanged, this, &RightPanel::rebuild);
    connect(&shell.workspace(), &ToviraShellWorkspace::changed, this, &RightPanel::rebuild);
    connect(&shell.layout(), &ToviraShellLayout::changed, this, [this] {
        // Hiding and showing the panel starts with nothing selected.
        m_selection = RightPanelState();
        rebuild();
    });
    // The signals tell only of later changes, so the first fill is done here. It must come last
    // because it touches the widgets made above.
    rebuild();
}

RightPanel::~RightPanel() = default;

// Collects what one redraw needs into a single value. When the shell or panel state is gone, or
// the shell is disposed, the default inputs are returned and no state is read.
RightPanelInputs RightPanel::inputs() const
{
    RightPanelInputs inputs;
    if (!m_shell || !m_panel || m_shell->isDisposed())
        return inputs;
    const std::optional<PushSession> session = m_shell->workspace().selectedSession();
    inputs.sessionId = session ? session->id : QString();
    // Without a session the test stops before the optional is read, and the panel counts as having
    // no workspace.
    inputs.hasWorkspace = session && ToviraFilePanelState::supportsWorkspaceFiles(*session);
    inputs.uploading = m_panel->uploading();
    inputs.creating = m_panel->creatingWorkspaceEntry();
    inputs.workspacePath = m_panel->workspacePath();
    inputs.workspaceEntries = m_panel->workspaceEntries();
    // The panel's own session files come first and the chat's messages are added behind them. A
    // session without a provider still lists the former.
    inputs.messages = m_panel->sessionFiles();
    if (session) {
        if (MessageProvider *provider = m_shell->provider(session->id))
            inputs.messages += provider->messages();
    }
    inputs.activeDownloadKey = m_panel->activeDownloadKey();
    inputs.downloads = m_panel->downloads();
    inputs.downloadProgress = m_panel->downloadProgress();
    return inputs;
}

void RightPanel::rebuild()
{
    // Header, path row and list are filled from this one snapshot, so they cannot disagree within
    // a redraw.
    const RightPanelInputs in = inputs();
    if (in.sessionId != m_sessionId) {
        // Each session starts with nothing selected.
        m_sessionId = in.sessionId;
        m_selection = RightPanelState();
    }
    // m_entries and m_files have to match the list rows in order: the entries come first, then the
    // files. The click handlers turn a row number back into an element by this rule, so both are
    // replaced only together with the rows.
    m_entries = in.workspaceEntries;
    m_files = RightPanelState::filesFrom(in.messages);
    // Comes after the selection reset and the new m_files, because the header is worked out from
    // both.
    refreshHeader(in);

    m_pathRow->setVisible(in.hasWorkspace);
    m_pathDivider->setVisible(in.hasWorkspace);
    // An empty path means the project root: there is nothing above it, and a label stands in for
    // the path.
    m_up->setEnabled(!in.workspacePath.isEmpty());
    const QString path = in.workspacePath.isEmpty() ? m_l10n.tr(QStringLiteral("项目根目录")) : in.workspacePath;
    // Eliding in the middle keeps the start and the end of the path readable. The floor of 40
    // gives some text even when the label has no useful width yet; the tooltip has the full path.
    m_path->setText(m_path->fontMetrics().elidedText(path, Qt::ElideMiddle, std::max(40, m_path->width())));
    m_path->setToolTip(path);

    const QString error = m_panel ? m_panel->errorText() : QString();
    // An error made only of blanks counts as none, so no empty band is shown.
    m_error->setVisible(!error.trimmed().isEmpty());
    m_error->setText(m_l10n.tr(error));
    const QString saved = m_panel ? m_panel->savedTo() : QString();
    m_saved->setVisible(!saved.isEmpty());
    // The path is shown with the platform's own separators, so on Windows "C:/docs/a.txt" appears
    // with backslashes.
    m_saved->setText(m_l10n.tr(QStringLiteral("已保存到 {path}"), {{QStringLiteral("path"), QDir::toNativeSeparators(saved)}}));

    // Deletes the items, so no QListWidgetItem pointer may be kept across a rebuild.
    m_list->clear();
    for (const WorkspaceFileEntry &entry : m_entries) {
        // Giving the list to the constructor appends the item, so the order of the two loops is
        // the order of the rows.
        auto *item = new QListWidgetItem(m_list);
        // The same key finds both the state and the progress of a download. Workspace entries need
        // the session id in the call, while files below get their key from the message.
        const QString key = RightPanelState::workspaceOperationId(in.sessionId, entry);
        item->setData(rightPanelKindRole, int(entry.isDirectory ? RightPanelLineKind::folder : RightPanelLineKind::entry));
        item->setData(rightPanelNameRole, entry.name);
        item->setData(rightPanelDetailRole, entry.isDirectory ? m_l10n.tr(QStringLiteral("文件夹")) : formatWorkspaceFileSize(entry.size));
        const FilePanelDownloadState state = RightPanelState::downloadState(in.downloads, key);
        item->setData(rightPanelStateRole, int(state));
        if (const std::optional<double> progress = RightPanelState::downloadProgress(in.downloadProgress, key))
            item->setData(rightPanelProgressRole, *progress);
        // The selected path is an optional; when it is unset it equals no path, not even an empty
        // one.
        item->setData(rightPanelSelectedRole, m_selection.selectedWorkspacePath == entry.path);
        // Holds the row's key as well as its accessible text: the path here, the file id for
        // session files. lineKeys() reads it back.
        item->setData(Qt::AccessibleTextRole, entry.path);
    }
    for (const PushMessage &file : m_files) {
        auto *item = new QListWidgetItem(m_list);
        const QString key = filePanelFileDownloadKey(file);
        const FilePanelDownloadState state = RightPanelState::downloadState(in.downloads, key);
        item->setData(rightPanelKindRole, int(RightPanelLineKind::file));
        // A file whose name is missing or blank is listed under the message's display text.
        item->setData(rightPanelNameRole, file.fileName.trimmed().isEmpty() ? file.displayText() : file.fileName);
        item->setData(rightPanelDetailRole, m_l10n.tr(rightPanelFileStatus(file, state)));
        item->setData(rightPanelDetailIsErrorRole, rightPanelFileStatusIsError(file, state));
        item->setData(rightPanelStateRole, int(state));
        if (const std::optional<double> progress = RightPanelState::downloadProgress(in.downloadProgress, key))
            item->setData(rightPanelProgressRole, *progress);
        item->setData(rightPanelSelectedRole, m_selection.selectedFileId == file.fileId);
        item->setData(Qt::AccessibleTextRole, file.fileId);
    }
    const bool empty = m_entries.isEmpty() && m_files.isEmpty();
    m_list->setVisible(!empty);
    m_empty->setVisible(empty);
}

// Sets the header buttons from the selection and the given inputs. It is also called without a
// rebuild after a click, so it must not touch the list.
void RightPanel::refreshHeader(const RightPanelInputs &in)
{
    const RightPanelHeader header = m_selection.header(in, m_files);

    const auto applyButton = [this](QToolButton *button, const RightPanelButton &model, const QString &glyph) {
        button->setEnabled(model.enabled);
        button->setToolTip(m_l10n.tr(model.tooltip));
        // A busy button has no fraction to show, so it gets the ring with the quarter arc in place
        // of its glyph.
        button->setIcon(model.busy ? QIcon(progressRing(std::nullopt, rightPanelTheme().colors.primary,
                                                        rightPanelTheme().colors.outlineVariant))
                                   : rightPanelGlyph(glyph));
    };
    applyButton(m_newFile, header.newFile, QStringLiteral("file-plus"));
    applyButton(m_newFolder, header.newFolder, QStringLiteral("folder-plus"));
    applyButton(m_upload, header.upload, QStringLiteral("upload"));
    // The download button is set apart from the others because its icon follows the state and
    // progress of the selected item's download.
    m_download->setEnabled(header.download.enabled);
    m_download->setToolTip(m_l10n.tr(header.download.tooltip));
    m_download->setIcon(QIcon(filePanelDownloadIcon(header.downloadState, header.downloadProgress)));

}

// The keys in row order: workspace paths first, then file ids.
QStringList RightPanel::lineKeys() const
{
    QStringList keys;
    for (int row = 0; row < m_list->count(); ++row)
        keys.push_back(m_list->item(row)->data(Qt::AccessibleTextRole).toString());
    return keys;
}

void RightPanel::handleClick(QListWidgetItem *item)
{
    const int row = m_list->row(item);
    if (row < 0)
        return;
    // Rows past the entries belong to the files: with 3 entries, row 4 is m_files[1]. The second
    // test leaves the selection alone when a row lies beyond both lists.
    if (row < m_entries.size())
        m_selection.selectWorkspacePath(m_entries[row].path);
    else if (row - m_entries.size() < m_files.size())
        m_selection.selectFile(m_files[row - m_entries.size()].fileId);
    // Only the marks change: the list is not rebuilt under the click.
    for (int index = 0; index < m_list->count(); ++index) {
        QListWidgetItem *line = m_list->item(index);
        const bool selected = index < m_entries.size()
                                  ? m_selection.selectedWorkspacePath == m_entries[index].path
                                  : m_selection.selectedFileId == m_files[index - m_entries.size()].fileId;
        // Changing the item data makes the view repaint the row while the item itself stays alive.
        line->setData(rightPanelSelectedRole, selected);
    }
    // Runs after the selection has changed, so that the buttons fit the line just clicked.
    refreshHeader(inputs());
}

// Opens a workspace entry or downloads a session file, depending on which part of the list the row
// falls in.
void RightPanel::handleDoubleClick(QListWidgetItem *item)
{
    const int row = m_list->row(item);
    if (row < 0 || !m_panel)
        return;
    // Run after the click is handled: the action redraws, and the list is
    // not rebuilt under the view's own event.
    if (row < m_entries.size()) {
        // Copied, since a rebuild may replace m_entries before the timer fires. With this panel as
        // the timer's context, the call is dropped if the panel is destroyed first.
        const WorkspaceFileEntry entry = m_entries[row];
        QTimer::singleShot(0, this, [this, entry] {
            if (m_panel)
                startRightPanelAction(m_panel, "file_panel_open_failed", m_panel->openWorkspaceEntry(entry));
        });
        return;
    }
    // The same row rule as in handleClick(). A file that cannot be downloaded is ignored here,
    // before anything is queued.
    const qsizetype fileRow = row - m_entries.size();
    if (fileRow >= m_files.size() || !RightPanelState::canDownload(m_files[fileRow]))
        return;
    // Copied for the same reason as the entry above: m_files may be new by the time the timer
    // fires.
    const PushMessage file = m_files[fileRow];
    QTimer::singleShot(0, this, [this, file] {
        if (m_panel)
            startRightPanelAction(m_panel, "file_panel_download_failed", m_panel->downloadFromFilePanel(file));
    });
}

// Starts the download of the selected line, looking it up by path or id in the lists of the last
// rebuild. A selected line that is no longer listed starts nothing.
void RightPanel::downloadSelected()
{
    if (!m_panel)
        return;
    if (m_selection.selectedWorkspacePath) {
        for (const WorkspaceFileEntry &entry : m_entries) {
            // A folder can be selected but is skipped here, so the button starts no download for
            // it.
            if (entry.path == *m_selection.selectedWorkspacePath && !entry.isDirectory) {
                startRightPanelAction(m_panel, "file_panel_download_failed", m_panel->downloadWorkspaceEntry(entry));
                return;
            }
        }
        // A workspace selection settles the matter even when nothing matched; the file selection
        // is not tried as a substitute.
        return;
    }
    if (m_selection.selectedFileId) {
        for (const PushMessage &file : m_files) {
            if (file.fileId == *m_selection.selectedFileId) {
                startRightPanelAction(m_panel, "file_panel_download_failed", m_panel->downloadFromFilePanel(file));
                // Stops at the first match, so one press starts at most one download even if an id
                // is listed twice.
                return;
            }
        }
    }
}
