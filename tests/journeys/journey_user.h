#pragma once

#include <QtCore/QPoint>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtWidgets/QWidget>

#include <chrono>
#include <functional>

class QAbstractButton;
class QDialog;
class QFileDialog;
class QPushButton;
class QMenu;

// What a user's hands and eyes do to the running program: widgets are found
// by their object names among the visible windows, and every action is an
// input event (clicks, keys, context-menu requests, drops). Each wait has a
// watchdog; a widget that does not turn up fails the test.
namespace journey {

using namespace std::chrono_literals;

// How long a journey waits for something the program shows; it only stops
// a broken run from hanging.
inline constexpr std::chrono::milliseconds kWatchdog = 30s;

// The visible widget with this object name, in any window; null when there
// is none. The newest window is searched first.
QWidget *visible(const QString &name);
// The visible widgets whose object names start with the prefix.
QList<QWidget *> visibleWithPrefix(const QString &prefix);
// Waits until such a widget is visible (and, for a button, enabled).
QWidget *waitFor(const QString &name, std::chrono::milliseconds watchdog = kWatchdog);
template<typename T>
T *waitFor(const QString &name, std::chrono::milliseconds watchdog = kWatchdog)
{
    return qobject_cast<T *>(waitFor(name, watchdog));
}
// Waits until no widget of that name is visible.
bool waitGone(const QString &name, std::chrono::milliseconds watchdog = kWatchdog);

// A left click at the centre of the widget (or at the point given).
void click(QWidget *widget);
void click(QWidget *widget, QPoint at);
void click(const QString &name);
// A left click at a point of a window (in its own coordinates), landing on
// whatever lies there as the window system delivers it: a window that a
// modal dialog blocks takes none.
void clickWindowAt(QWidget *window, QPoint at);
void doubleClick(QWidget *widget, QPoint at);
// A right click: the context-menu request a window system sends.
void rightClick(QWidget *widget, QPoint at);
// The pointer moved over a point of the widget, no button held.
void hover(QWidget *widget, QPoint at);
// The left button pressed at one point, the pointer moved to the other in
// steps with it held, and released there.
void drag(QWidget *widget, QPoint from, QPoint to);
// Focuses the widget by clicking it, then types the text key by key.
// One notch of the mouse wheel (120 per notch; positive turns it away from
// the user) over a point of the widget.
void wheel(QWidget *widget, QPoint at, QPoint angleDelta, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
void type(QWidget *widget, const QString &text);
void type(const QString &name, const QString &text);
// Selects everything in a text field (Ctrl+A) and types over it.
void retype(const QString &name, const QString &text);
// Types the text without clicking anywhere first: the keys reach whatever
// holds the keyboard focus of the window, as a window system delivers them.
void typeIntoWindow(QWidget *window, const QString &text);
// One key with modifiers, through the shortcut map as a window system's key
// goes.
void key(QWidget *widget, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// The keyboard's menu key, pressed in the window: the key, then the
// context-menu request the window system sends with it, both to the widget
// that holds the keyboard focus.
void menuKey(QWidget *window);
// Files dropped from a file manager onto the widget.
void dropFiles(QWidget *target, const QStringList &paths, QPoint at = QPoint(-1, -1));

// Types into the composer and sends with Ctrl+Return.
void sendFromComposer(const QString &text);
// The attachment tiles the composer shows.
int attachmentTiles();

// The open popup menu; waits for it.
QMenu *waitForMenu(std::chrono::milliseconds watchdog = kWatchdog);
// Clicks the entry of the open menu whose text (or object name) is given.
void chooseMenuEntry(const QString &textOrName);
// Chooses a model in the composer's model menu: opens the menu (again,
// until the kernel's models are listed), then the submenu of this title,
// and picks the model, or the first one offered when none is named. The
// model picked goes to `chosen`.
void chooseModel(const QString &section, const QString &model = {}, QString *chosen = nullptr,
                 std::chrono::milliseconds watchdog = kWatchdog);
// The visible top-level dialog with this object name; waits for it.
QDialog *waitForDialog(const QString &name, std::chrono::milliseconds watchdog = kWatchdog);
// Clicks the dialog's button that shows this text.
void clickButtonText(QWidget *within, const QString &text);
// The accepting button of a dialog's button box; none without one.
QPushButton *acceptButtonOf(QWidget *dialog);
// The visible file or folder picker; waits for it, none when none opened.
QFileDialog *waitForFileDialog(std::chrono::milliseconds watchdog = kWatchdog);
// Answers the open folder or file picker with this path, through its own
// name field (over what it holds) and its accepting button.
void answerFilePicker(const QString &path, std::chrono::milliseconds watchdog = kWatchdog);

// The sidebar's painted lines: each line's UI key and the text it shows,
// top to bottom.
struct SidebarLine {
    QString key;
    QString text;
    // The selected session's line (its highlight).
    bool selected = false;
};
QList<SidebarLine> sidebarLines();
// The key of the first session row whose title is the text; empty when none
// shows it.
QString sidebarSessionKey(const QString &title);
// Waits until a line with this key (or, for a part of a line, its line) is
// listed.
bool waitForSidebarLine(const QString &key, std::chrono::milliseconds watchdog = kWatchdog);
// Clicks, or right-clicks, the part of a line with this UI key
// ("desktop_session_settings_" and a session id, "project_add_" and a group
// key, ...), scrolled into view first.
// Whether the part of a line with this UI key shows now (a session's
// working mark, its unread count, ...).
bool sidebarShows(const QString &uiKey);
void clickSidebar(const QString &uiKey);
void rightClickSidebar(const QString &uiKey);

// The texts of the messages the selected session's thread shows, oldest
// first.
QStringList threadTexts();
// The keys of the file tiles and images the selected session's thread
// shows, oldest first.
QStringList threadAttachments();
// A click, or a right click, on the middle of a thread item's bubble or tile.
void clickThreadItem(const QString &key);
void rightClickThreadItem(const QString &key);
// A double click on the message that shows exactly this text.
void doubleClickThreadMessage(const QString &text);

// The texts a user reads inside the widget: labels, buttons, text fields,
// in widget order.
QStringList visibleTexts(QWidget *within);
bool showsText(QWidget *within, const QString &text);

} // namespace journey
