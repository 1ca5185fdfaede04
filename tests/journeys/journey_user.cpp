/*
 * Plays the user: turns named steps into Qt mouse, key, wheel, menu and drop events, and reads
 * back what the windows show. Widgets are looked up by object name among the visible ones, and the
 * waiting functions repeat such a lookup until it succeeds or the watchdog runs out. Typed text
 * passes through pressText, which also reports it to rememberUserText. Sidebar lines and thread
 * items are addressed by key instead: the view gives the place of a key, and the click goes to
 * that point of its viewport. Where a step cannot be done, the test fails with a message saying
 * what was missing.
 */
#include "journey_user.h"

#include "language_guard.h"

#include "screens/shell/shell_sidebar.h"
#include "screens/thread/thread_view.h"
#include "screens/shell/shell_sidebar_model.h"

#include "support/event_loop.h"

#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QAction>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QDrag>
#include <QtGui/QKeyEvent>
#include <QtGui/QTextDocument>
#include <QtGui/QWheelEvent>
#include <QtGui/QWindow>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTextEdit>

#include <gtest/gtest.h>

#include <optional>

namespace journey {

namespace {

// Being enabled counts for buttons alone: a disabled label or field is ready as soon as it is
// visible, while a disabled button keeps waitFor waiting.
bool ready(const QWidget *widget)
{
    if (!widget || !widget->isVisible())
        return false;
    if (qobject_cast<const QAbstractButton *>(widget))
        return widget->isEnabled();
    return true;
}

// The root is checked by itself because findChildren looks at descendants only. Several widgets
// may share a name, for example on a hidden page and on the shown one; the hidden ones are passed
// over.
QWidget *findIn(QWidget *root, const QString &name)
{
    if (root->objectName() == name && root->isVisible())
        return root;
    const QList<QWidget *> children = root->findChildren<QWidget *>(name);
    for (QWidget *child : children) {
        if (child->isVisible())
            return child;
    }
    return nullptr;
}

// The window a user's click lands in comes to the front and takes the keys.
void activate(QWidget *widget)
{
    QWidget *window = widget->window();
    if (!window->isActiveWindow()) {
        window->raise();
        window->activateWindow();
        // activateWindow only asks the window system, which may answer later or not at all; this
        // makes Qt treat the window as active at once.
        QApplication::setActiveWindow(window);
    }
}

void pressText(QWidget *widget, const QString &text)
{
    // Reported before the first key, so that the text is known as the user's by the time a window
    // shows it.
    rememberUserText(text);
    // Goes by whole code points, not by QChar: a letter followed by an emoji is two steps,
    // although the emoji takes two QChars.
    for (const char32_t unicode : text.toUcs4()) {
        // The range is the printable ASCII characters, space to tilde. A line break lies outside
        // it and is therefore sent as text, not as a press of Return.
        if (unicode >= 0x20 && unicode < 0x7f) {
            QTest::keyClick(widget, char(unicode));
            continue;
        }
        // A character no key of a Latin keyboard makes comes as the input
        // method gives it: text without a key code, a whole character (both
        // halves of a surrogate pair) at a time.
        const QString character = QString::fromUcs4(&unicode, 1);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, character);
        // Sent straight to the widget and handled before the call returns, so the characters
        // arrive in order, whatever holds the focus.
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, character);
        QApplication::sendEvent(widget, &release);
    }
}

} // namespace

// Looks once, without waiting, and gives null if nothing matches. Windows are taken from the end
// of Qt's list, and the first with a visible match decides when two of them use the same name.
QWidget *visible(const QString &name)
{
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    for (auto it = windows.crbegin(); it != windows.crend(); ++it) {
        if (!(*it)->isVisible())
            continue;
        if (QWidget *found = findIn(*it, name))
            return found;
    }
    return nullptr;
}

// Looks below the windows, not at the windows themselves. A widget and its child are both listed
// if both names start with the prefix, which attachmentTiles has to sort out.
QList<QWidget *> visibleWithPrefix(const QString &prefix)
{
    QList<QWidget *> found;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (!window->isVisible())
            continue;
        for (QWidget *child : window->findChildren<QWidget *>()) {
            if (child->isVisible() && child->objectName().startsWith(prefix))
                found << child;
        }
    }
    return found;
}

QWidget *waitFor(const QString &name, std::chrono::milliseconds watchdog)
{
    QWidget *found = nullptr;
    const bool shown = ::waitUntil(
        [&] {
            // Looked up anew on every try, because the program may replace the widget while the
            // test waits.
            found = visible(name);
            return ready(found);
        },
        watchdog);
    EXPECT_TRUE(shown) << "no visible, enabled widget named " << name.toStdString();
    // A widget that is visible but still disabled at the end is not given out: the caller gets
    // null and the test has failed.
    return shown ? found : nullptr;
}

// Hidden counts as gone, and so does a name that was not shown at all. A timeout is only returned,
// not reported, so the caller has to check the result.
bool waitGone(const QString &name, std::chrono::milliseconds watchdog)
{
    return ::waitUntil([&] { return visible(name) == nullptr; }, watchdog);
}

void click(QWidget *widget)
{
    ASSERT_NE(widget, nullptr);
    // A radio button or check box takes clicks on its mark and its text
    // only, not on the empty width a layout gives it: the mark.
    if (qobject_cast<QRadioButton *>(widget) || qobject_cast<QCheckBox *>(widget)) {
        // Half the height is used for both coordinates, because the mark is about as wide as the
        // row is high: in a box 300 wide and 20 high the click lands at (10, 10), not in the empty
        // middle at (150, 10).
        click(widget, QPoint(widget->height() / 2, widget->height() / 2));
        return;
    }
    click(widget, widget->rect().center());
}

// The point is in the widget's own coordinates. For the contents of a scrolling view that means
// passing its viewport.
void click(QWidget *widget, QPoint at)
{
    ASSERT_NE(widget, nullptr);
    activate(widget);
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, at);
}

void click(const QString &name)
{
    QWidget *widget = waitFor(name);
    ASSERT_NE(widget, nullptr) << name.toStdString();
    click(widget);
}

// The click goes to the native window, so Qt itself finds the widget under the point, as for a
// real pointer. The point is in window coordinates, and the window must have been shown, or it has
// no handle.
void clickWindowAt(QWidget *window, QPoint at)
{
    ASSERT_NE(window, nullptr);
    ASSERT_NE(window->windowHandle(), nullptr);
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, at);
}

void doubleClick(QWidget *widget, QPoint at)
{
    ASSERT_NE(widget, nullptr);
    activate(widget);
    // As a window system delivers it: a click, then the second press as a
    // double click, and its release.
    QTest::mousePress(widget, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(widget, Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, at);
}

void rightClick(QWidget *widget, QPoint at)
{
    ASSERT_NE(widget, nullptr);
    activate(widget);
    QTest::mousePress(widget, Qt::RightButton, Qt::NoModifier, at);
    QTest::mouseRelease(widget, Qt::RightButton, Qt::NoModifier, at);
    // QTest sends the widget just the press and the release; the request for a context menu, which
    // the window system side adds for a real click, has to be sent by hand. It carries the global
    // position, where menus open.
    QContextMenuEvent menu(QContextMenuEvent::Mouse, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &menu);
}

// The window is not activated: moving the pointer over something does not bring it to the front.
void hover(QWidget *widget, QPoint at)
{
    ASSERT_NE(widget, nullptr);
    QTest::mouseMove(widget, at);
}

void drag(QWidget *widget, QPoint from, QPoint to)
{
    ASSERT_NE(widget, nullptr);
    activate(widget);
    QTest::mousePress(widget, Qt::LeftButton, Qt::NoModifier, from);
    constexpr int kSteps = 8;
    // Moves in small steps, since views often start a drag only after some distance and follow the
    // moves in between. From (0, 0) to (80, 40) the first move goes to (10, 5) and the eighth to
    // the end point. Multiplying first matters because QPoint rounds to whole numbers: a distance
    // of 10 divided by 8 first would become 1 and end at 8.
    for (int step = 1; step <= kSteps; ++step)
        QTest::mouseMove(widget, from + (to - from) * step / kSteps);
    QTest::mouseRelease(widget, Qt::LeftButton, Qt::NoModifier, to);
}

// angleDelta counts in eighths of a degree, so one notch of a common wheel is 120. The pixel delta
// stays empty and there is no scroll phase, as with a plain mouse wheel.
void wheel(QWidget *widget, QPoint at, QPoint angleDelta, Qt::KeyboardModifiers modifiers)
{
    ASSERT_NE(widget, nullptr);
    activate(widget);
    QWheelEvent event(QPointF(at), QPointF(widget->mapToGlobal(at)), QPoint(), angleDelta, Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &event);
}

// Adds to what the field already holds, at the place where the click in its middle puts the
// cursor; retype replaces the content.
void type(QWidget *widget, const QString &text)
{
    ASSERT_NE(widget, nullptr);
    click(widget);
    // The focus is set outright, since a click gives it only to widgets whose focus policy accepts
    // clicks.
    widget->setFocus(Qt::MouseFocusReason);
    pressText(widget, text);
}

void type(const QString &name, const QString &text)
{
    QWidget *widget = waitFor(name);
    ASSERT_NE(widget, nullptr) << name.toStdString();
    type(widget, text);
}

// Selects everything and deletes it before typing; in an empty field both keys change nothing.
void retype(const QString &name, const QString &text)
{
    QWidget *widget = waitFor(name);
    ASSERT_NE(widget, nullptr) << name.toStdString();
    click(widget);
    QTest::keyClick(widget, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(widget, Qt::Key_Delete);
    pressText(widget, text);
}

// Sends the keys to the native window, so Qt passes them to whatever holds the focus, whereas type
// picks the field itself. Use it to check where the keys of a user end up.
void typeIntoWindow(QWidget *window, const QString &text)
{
    ASSERT_NE(window, nullptr);
    activate(window);
    QWindow *handle = window->window()->windowHandle();
    ASSERT_NE(handle, nullptr);
    for (const QChar c : text) {
        // Checked one character at a time, so the keys before a refused character have already
        // been pressed.
        ASSERT_TRUE(c.unicode() >= 0x20 && c.unicode() < 0x7f) << "only keys of a Latin keyboard";
        QTest::keyClick(handle, char(c.unicode()));
    }
}

// The key goes to the given widget whether or not it holds the focus.
void key(QWidget *widget, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    ASSERT_NE(widget, nullptr);
    activate(widget);
    QTest::keyClick(widget, key, modifiers);
}

void menuKey(QWidget *window)
{
    ASSERT_NE(window, nullptr);
    activate(window);
    QWidget *focused = QApplication::focusWidget();
    ASSERT_NE(focused, nullptr) << "nothing holds the keyboard focus";
    QTest::keyClick(focused, Qt::Key_Menu);
    // The menu belongs beside the text cursor, whose place the focused widget reports as it does
    // for input methods.
    const QPoint at = focused->inputMethodQuery(Qt::ImCursorRectangle).toRect().center();
    // As in rightClick, the key alone brings no menu event, so it is sent by hand, with the
    // keyboard as its reason.
    QContextMenuEvent menu(QContextMenuEvent::Keyboard, at, focused->mapToGlobal(at));
    QApplication::sendEvent(focused, &menu);
}

void dropFiles(QWidget *target, const QStringList &paths, QPoint at)
{
    ASSERT_NE(target, nullptr);
    activate(target);
    // A negative x stands for no point given and means the middle of the target.
    if (at.x() < 0)
        at = target->rect().center();
    // The window system hands a drop to the widget under the pointer that
    // takes drops, or the nearest of its parents that does.
    QWidget *receiver = target->childAt(at) ? target->childAt(at) : target;
    // Climbs from the innermost widget to the window at most. If the window takes no drops either,
    // the check below fails the test.
    while (receiver && !receiver->acceptDrops() && receiver != target->window())
        receiver = receiver->parentWidget();
    ASSERT_TRUE(receiver && receiver->acceptDrops()) << "nothing takes drops under the pointer";
    // The receiver may be the target's child or one of its parents.
    const QPoint local = receiver->mapFromGlobal(target->mapToGlobal(at));
    // May live on the stack: sendEvent returns after the event is handled, so the data outlasts
    // all three events.
    QMimeData data;
    QList<QUrl> urls;
    for (const QString &path : paths) {
        urls << QUrl::fromLocalFile(path);
        // The program may show the name of a dropped file, so the path counts as the user's text,
        // like typed text.
        rememberUserText(path);
    }
    data.setUrls(urls);
    QDragEnterEvent enter(local, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, &data, Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(receiver, &enter);
    // A target that refuses the enter event gets no drop from a window system, so the test stops
    // here instead of forcing one on it.
    ASSERT_TRUE(enter.isAccepted()) << "the drop target refused the files";
    QDragMoveEvent move(local, enter.possibleActions(), &data, Qt::LeftButton, Qt::NoModifier);
    // The move and the drop carry the action the receiver settled on when the files entered, not a
    // new choice among copy, move and link.
    move.setDropAction(enter.dropAction());
    QApplication::sendEvent(receiver, &move);
    QDropEvent drop(QPointF(local), enter.possibleActions(), &data, Qt::LeftButton, Qt::NoModifier);
    drop.setDropAction(enter.dropAction());
    QApplication::sendEvent(receiver, &drop);
}

void sendFromComposer(const QString &text)
{
    type(QStringLiteral("desktop-composer-input"), text);
    // Ctrl+Return is what sends here. The input is looked up again, which works at once because
    // type has waited for it.
    key(visible(QStringLiteral("desktop-composer-input")), Qt::Key_Return, Qt::ControlModifier);
}

int attachmentTiles()
{
    int tiles = 0;
    for (QWidget *widget : visibleWithPrefix(QStringLiteral("composer-attachment-"))) {
        const QString name = widget->objectName();
        // The prefix also fits the attachment menu and the tiles' own buttons. A tile shown with
        // its remove button gives two matches but counts as one.
        if (name != QLatin1String("composer-attachment-menu") && name != QLatin1String("composer-attachment-remove")
            && name != QLatin1String("composer-attachment-retry"))
            ++tiles;
    }
    return tiles;
}

QMenu *waitForMenu(std::chrono::milliseconds watchdog)
{
    QMenu *menu = nullptr;
    const bool open = ::waitUntil(
        [&] {
            // Of nested menus the innermost open one is the active popup, so this gives the
            // submenu once it is open. A popup that is no menu, such as a combo box's list, casts
            // to null and the wait goes on.
            menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            return menu && menu->isVisible();
        },
        watchdog);
    EXPECT_TRUE(open) << "no popup menu opened";
    return open ? menu : nullptr;
}

void chooseMenuEntry(const QString &textOrName)
{
    QMenu *menu = waitForMenu();
    ASSERT_NE(menu, nullptr);
    QStringList seen;
    for (QAction *action : menu->actions()) {
        // The ampersand only marks the shortcut letter: an entry "&Quit" is compared as "Quit".
        const QString text = action->text().remove(QLatin1Char('&'));
        seen << text;
        // Either the shown text or the object name may match; the object name works in both
        // interface languages.
        if (text != textOrName && action->objectName() != textOrName)
            continue;
        ASSERT_TRUE(action->isEnabled()) << textOrName.toStdString() << " is disabled";
        QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(action).center());
        return;
    }
    FAIL() << "no menu entry " << textOrName.toStdString() << " among " << seen.join(QStringLiteral(", ")).toStdString();
}

// Opens the composer's model menu, then the section's submenu, and clicks the model there. An
// empty model means the first enabled one of the section; `chosen`, if given, receives the text of
// the entry taken.
void chooseModel(const QString &section, const QString &model, QString *chosen, std::chrono::milliseconds watchdog)
{
    // The model among the section's enabled entries; none while the kernel
    // has not listed it.
    QStringList seen;
    const auto offered = [&](QMenu *menu) -> QString {
        // Emptied on each try, so that a failure lists what the last opened menu showed and not
        // the sum of all tries.
        seen.clear();
        for (QAction *action : menu->actions()) {
            if (action->text().remove(QLatin1Char('&')) != section || !action->menu())
                continue;
            for (QAction *line : action->menu()->actions()) {
                const QString text = line->text().remove(QLatin1Char('&'));
                seen << text;
                // Gives the text, not the action: the entry is found again by its text when it is
                // clicked.
                if (line->isEnabled() && !line->isSeparator() && (model.isEmpty() || text == model))
                    return text;
            }
        }
        return {};
    };
    QString found;
    const bool listed = ::waitUntil(
        [&] {
            // The click is part of the repeated try, because the menu has to be opened afresh to
            // show models listed since the last one.
            click(QStringLiteral("composer-model-selector"));
            QMenu *menu = waitForMenu();
            if (!menu)
                return false;
            found = offered(menu);
            // An open menu would catch the next click on the selector, so it is closed before the
            // next try. When the model is found, the menu stays open for the click on the section.
            if (found.isEmpty())
                menu->close();
            return !found.isEmpty();
        },
        watchdog);
    ASSERT_TRUE(listed) << "the model menu offers no " << (model.isEmpty() ? section : model).toStdString()
                        << "; it shows " << seen.join(QStringLiteral(", ")).toStdString();
    chooseMenuEntry(section);
    // Until the submenu is up, the first menu is still the active popup, and the model would be
    // looked for in the wrong one. The title tells the two apart.
    const bool opened = ::waitUntil(
        [&] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            return menu && menu->isVisible() && menu->title() == section;
        },
        watchdog);
    ASSERT_TRUE(opened) << "the " << section.toStdString() << " models did not open";
    chooseMenuEntry(found);
    if (chosen)
        *chosen = found;
}

// Looks at top-level windows only, and the type counts as well as the name: a widget of that name
// that is no dialog does not match.
QDialog *waitForDialog(const QString &name, std::chrono::milliseconds watchdog)
{
    QDialog *found = nullptr;
    const bool shown = ::waitUntil(
        [&] {
            for (QWidget *window : QApplication::topLevelWidgets()) {
                auto *dialog = qobject_cast<QDialog *>(window);
                if (dialog && dialog->isVisible() && dialog->objectName() == name) {
                    found = dialog;
                    return true;
                }
            }
            return false;
        },
        watchdog);
    EXPECT_TRUE(shown) << "no dialog named " << name.toStdString();
    return found;
}

// The text has to match whole. Hidden buttons are skipped, and the first visible match decides: if
// it is disabled the test fails, with no search for a second one.
void clickButtonText(QWidget *within, const QString &text)
{
    ASSERT_NE(within, nullptr);
    QStringList seen;
    for (QAbstractButton *button : within->findChildren<QAbstractButton *>()) {
        if (!button->isVisible())
            continue;
        const QString shown = button->text().remove(QLatin1Char('&'));
        seen << shown;
        if (shown == text) {
            ASSERT_TRUE(button->isEnabled()) << text.toStdString() << " is disabled";
            click(button);
            return;
        }
    }
    FAIL() << "no button " << text.toStdString() << " among " << seen.join(QStringLiteral(", ")).toStdString();
}

// Gives null on a timeout without failing the test, so the caller decides whether a missing picker
// is an error.
QFileDialog *waitForFileDialog(std::chrono::milliseconds watchdog)
{
    QFileDialog *picker = nullptr;
    ::waitUntil(
        [&] {
            for (QWidget *window : QApplication::topLevelWidgets()) {
                picker = qobject_cast<QFileDialog *>(window);
                if (picker && picker->isVisible())
                    return true;
            }
            // The loop leaves the last window's cast in the variable, which may be a hidden file
            // dialog. Without this reset a timeout would return that dialog.
            picker = nullptr;
            return false;
        },
        watchdog);
    return picker;
}

QPushButton *acceptButtonOf(QWidget *dialog)
{
    // "buttonBox" is the name Qt gives the button row inside its own file dialog, so this works
    // with Qt's dialog and not with the desktop's native one.
    auto *buttons = dialog ? dialog->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox")) : nullptr;
    if (!buttons)
        return nullptr;
    for (QAbstractButton *button : buttons->buttons()) {
        // Found by its role, since its text changes with the dialog's mode (open or save) and with
        // the language.
        if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole)
            return qobject_cast<QPushButton *>(button);
    }
    return nullptr;
}

void answerFilePicker(const QString &path, std::chrono::milliseconds watchdog)
{
    QFileDialog *picker = waitForFileDialog(watchdog);
    ASSERT_NE(picker, nullptr) << "no file picker opened";
    // The name Qt's own dialog gives its file name field; a whole path typed there picks a file or
    // folder anywhere.
    auto *name = picker->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    // Over the name a save dialog suggests.
    click(name);
    QTest::keyClick(name, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(name, Qt::Key_Delete);
    pressText(name, path);
    QPushButton *accept = acceptButtonOf(picker);
    ASSERT_NE(accept, nullptr);
    // The dialog enables the button only once the typed name suits its mode.
    ASSERT_TRUE(::waitUntil([&] { return accept->isEnabled(); }, watchdog));
    click(accept);
}

namespace {

ShellSidebarList *sidebarList()
{
    return qobject_cast<ShellSidebarList *>(visible(QStringLiteral("desktop_session_list")));
}

// The viewport point of a line's part, after it has been scrolled into view.
std::optional<QPoint> sidebarSpot(const QString &uiKey)
{
    ShellSidebarList *list = sidebarList();
    if (!list)
        return std::nullopt;
    const QRect place = list->rectOfKey(uiKey);
    // An empty rectangle means that the list has no such line, so the wait in waitForSidebarLine
    // goes on.
    if (place.isEmpty())
        return std::nullopt;
    return place.center();
}

} // namespace

// Read from the model, so lines scrolled out of view are included. Without a visible list or a
// model the result is empty.
QList<SidebarLine> sidebarLines()
{
    QList<SidebarLine> lines;
    ShellSidebarList *list = sidebarList();
    if (!list || !list->model())
        return lines;
    const QAbstractItemModel &model = *list->model();
    for (int row = 0; row < model.rowCount(); ++row) {
        const QModelIndex index = model.index(row, 0);
        lines.push_back({model.data(index, ShellSidebarModel::KeyRole).toString(), model.data(index).toString(),
                         model.data(index, ShellSidebarModel::SelectedRole).toBool()});
    }
    return lines;
}

// Titles need not be unique: with two sessions of the same title this gives the key of the upper
// one. Empty if there is none.
QString sidebarSessionKey(const QString &title)
{
    for (const SidebarLine &line : sidebarLines()) {
        if (line.key.startsWith(QLatin1String("desktop_session_row_")) && line.text == title)
            return line.key;
    }
    return {};
}

bool waitForSidebarLine(const QString &key, std::chrono::milliseconds watchdog)
{
    return ::waitUntil([&] { return sidebarSpot(key).has_value(); }, watchdog);
}

bool sidebarShows(const QString &uiKey)
{
    ShellSidebarList *list = sidebarList();
    return list && !list->rectOfKey(uiKey).isEmpty();
}

void clickSidebar(const QString &uiKey)
{
    ASSERT_TRUE(waitForSidebarLine(uiKey)) << "the sidebar shows no " << uiKey.toStdString();
    // The place is asked for again after the wait, as lines may have moved, and the click goes to
    // the viewport, whose coordinates it is in.
    click(sidebarList()->viewport(), *sidebarSpot(uiKey));
}

void rightClickSidebar(const QString &uiKey)
{
    ASSERT_TRUE(waitForSidebarLine(uiKey)) << "the sidebar shows no " << uiKey.toStdString();
    rightClick(sidebarList()->viewport(), *sidebarSpot(uiKey));
}

// Covers the items the view reports as built, and of those the ones with a text document; files
// and images without one are left out. A thread that is not visible gives an empty list, just like
// one without texts, so callers wait for the text they expect.
QStringList threadTexts()
{
    QStringList texts;
    auto *thread = qobject_cast<ThreadView *>(visible(QStringLiteral("agent-thread")));
    if (!thread)
        return texts;
    for (const QString &key : thread->builtKeys()) {
        if (const QTextDocument *document = thread->documentFor(key))
            texts << document->toPlainText();
    }
    return texts;
}

// Gives keys, not names, which fit clickThreadItem and rightClickThreadItem. An attachment without
// a box on screen is left out.
QStringList threadAttachments()
{
    QStringList tiles;
    auto *thread = qobject_cast<ThreadView *>(visible(QStringLiteral("agent-thread")));
    if (!thread)
        return tiles;
    for (const QString &key : thread->builtKeys()) {
        const std::optional<ThreadItemKind> kind = thread->itemKind(key);
        if ((kind == ThreadItemKind::file || kind == ThreadItemKind::inlineImage) && thread->boxOnScreen(key))
            tiles << key;
    }
    return tiles;
}

namespace {

// Where a thread item's bubble or tile shows, on the thread's viewport.
std::pair<QWidget *, QPoint> threadItemPoint(const QString &key)
{
    auto *thread = qobject_cast<ThreadView *>(visible(QStringLiteral("agent-thread")));
    const std::optional<QRectF> box = thread ? thread->boxOnScreen(key) : std::nullopt;
    // A null widget is the sign for nothing to click, whether the thread is not visible or the
    // item is not on screen; the callers check it.
    if (!box)
        return {nullptr, QPoint()};
    return {thread->viewport(), box->center().toPoint()};
}

} // namespace

void clickThreadItem(const QString &key)
{
    const auto [viewport, at] = threadItemPoint(key);
    ASSERT_NE(viewport, nullptr) << "the thread shows no " << key.toStdString();
    click(viewport, at);
}

void rightClickThreadItem(const QString &key)
{
    const auto [viewport, at] = threadItemPoint(key);
    ASSERT_NE(viewport, nullptr) << "the thread shows no " << key.toStdString();
    rightClick(viewport, at);
}

void doubleClickThreadMessage(const QString &text)
{
    auto *thread = qobject_cast<ThreadView *>(visible(QStringLiteral("agent-thread")));
    ASSERT_NE(thread, nullptr);
    for (const QString &key : thread->builtKeys()) {
        const QTextDocument *document = thread->documentFor(key);
        // The whole text has to match, compared without its formatting. The first such message is
        // taken, even if the same text appears again further down.
        if (!document || document->toPlainText() != text)
            continue;
        const auto [viewport, at] = threadItemPoint(key);
        ASSERT_NE(viewport, nullptr) << "the message is not on screen: " << text.toStdString();
        doubleClick(viewport, at);
        return;
    }
    FAIL() << "the thread shows no message " << text.toStdString();
}

// Gives the texts as the widgets hold them, so a label's markup and a button's ampersand stay in.
// `within` itself is not read, only what lies inside it.
QStringList visibleTexts(QWidget *within)
{
    QStringList texts;
    if (!within)
        return texts;
    for (QWidget *widget : within->findChildren<QWidget *>()) {
        if (!widget->isVisible())
            continue;
        if (auto *label = qobject_cast<QLabel *>(widget))
            texts << label->text();
        else if (auto *button = qobject_cast<QAbstractButton *>(widget))
            texts << button->text();
        else if (auto *line = qobject_cast<QLineEdit *>(widget))
            texts << line->text();
        else if (auto *plain = qobject_cast<QPlainTextEdit *>(widget))
            texts << plain->toPlainText();
        else if (auto *rich = qobject_cast<QTextEdit *>(widget))
            texts << rich->toPlainText();
    }
    return texts;
}

bool showsText(QWidget *within, const QString &text)
{
    const QStringList texts = visibleTexts(within);
    // A part is enough: "Save" is also found inside "Save as". Without a widget to look in, the
    // answer is false.
    return std::any_of(texts.begin(), texts.end(), [&](const QString &shown) { return shown.contains(text); });
}

} // namespace journey
