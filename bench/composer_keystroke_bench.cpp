// A key press in the composer with a 5,000-character draft, until the text
// is drawn again: the composer's field (mirrored into its state, with the
// draft, token and suggestion work each keystroke starts) next to a bare
// QPlainTextEdit holding the same text. Keys alternate between a letter and
// Backspace, so the text keeps its length.
//
//   composer_keystroke_bench [characters]
//
// Run it with QT_QPA_PLATFORM=offscreen or on a display.

#include "bench_timer.h"

#include "core/clock.h"
#include "core/memory_credential_store.h"
#include "core/preference_store.h"
#include "core/sqlite_connection_pool.h"
#include "l10n/tovira_localizations_context.h"
#include "providers/composer/tovira_composer_state.h"
#include "screens/composer/composer_text_field.h"
#include "screens/composer/qt_composer_clipboard.h"
#include "screens/composer/qt_composer_image_codec.h"
#include "screens/composer/tovira_composer_view.h"
#include "services/account_sync/chat_draft_store.h"
#include "services/desktop/local_cache_cipher.h"
#include "theme/tovira_desktop_theme.h"

#include <QtCore/QTemporaryDir>
#include <QtGui/QKeyEvent>
#include <QtGui/QPixmap>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPlainTextEdit>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

namespace {

// Answers every request at once with an empty object, so the timing includes the composer's asking
// but no skill or rule data to work through.
class BenchComposerSources final : public ComposerSuggestionSources {
public:
    QCoro::Task<Json> installedSkills() override { co_return Json::object(); }
    QCoro::Task<Json> effectiveReplyRules(QString) override { co_return Json::object(); }
};

// Only there because the composer's services need an uploader; the benchmark attaches nothing.
class BenchComposerUploader final : public ComposerAttachmentUploader {
public:
    QCoro::Task<AccountAttachmentUpload> uploadAttachmentPath(AccountAttachmentUploadRequest) override
    {
        co_return AccountAttachmentUpload{};
    }
    QCoro::Task<void> cancelPendingAttachment(QString, QString) override { co_return; }
};

// Repeats the sentence past the wanted length and cuts it to exactly that many UTF-16 units, so
// the last sentence may be partial. Zero or less gives an empty draft.
QString benchDraftText(int characters)
{
    const QString sentence = QStringLiteral("The quick brown fox jumps over the lazy dog; 敏捷的狐狸跳过了懒狗。 ");
    QString text;
    while (text.size() < characters)
        text += sentence;
    text.truncate(characters);
    return text;
}

// One key: a letter on odd calls, Backspace on even ones; then the widget
// is drawn.
class BenchKeystrokes {
public:
    // The canvas takes the widget's size now, so the widget has to have its final size before this
    // is built.
    BenchKeystrokes(QWidget *target, QWidget *drawn)
        : m_target(target)
        , m_drawn(drawn)
        , m_canvas(drawn->size())
    {
    }
    // The call count carries over between rounds, so a round with an odd number of calls does not
    // break the alternation: the text goes from N to N + 1 characters and back. sendEvent returns
    // only after the key was handled, so the render draws the changed text.
    void operator()()
    {
        const bool letter = (++m_calls % 2) == 1;
        QKeyEvent press(QEvent::KeyPress, letter ? Qt::Key_A : Qt::Key_Backspace, Qt::NoModifier,
                        letter ? QStringLiteral("a") : QString());
        QCoreApplication::sendEvent(m_target, &press);
        m_drawn->render(&m_canvas);
        keep(m_canvas.cacheKey());
    }

private:
    QWidget *m_target;
    QWidget *m_drawn;
    QPixmap m_canvas;
    long m_calls = 0;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    ToviraDesktopTheme::light().apply(application);
    // Text that is not a number becomes 0 and measures an empty draft.
    const int characters = argc > 1 ? std::atoi(argv[1]) : 5000;
    const QString draft = benchDraftText(characters);

    QTemporaryDir folder;
    MemoryPreferenceStore preferences;
    MemoryCredentialStore credentials;
    LocalCacheCipher cipher{credentials};
    SqliteConnectionPool connections;
    ChatDraftStorage storage{ChatDraftStorage::Services{preferences, cipher.encryptor(), cipher.decryptor(),
                                                        connections, Clock::system(), folder.path()}};
    std::map<QString, std::unique_ptr<ChatDraftStore>> stores;
    BenchComposerSources sources;
    BenchComposerUploader uploader;
    QtComposerImageCodec codec;
    QtComposerClipboard clipboard;
    ToviraComposerState::Services services{Clock::system(), sources, uploader, codec, clipboard};
    // Makes one store per session id at the first request and returns the same one afterwards. The
    // lambda holds references to the map and the storage, which are declared before the state and
    // so outlive it.
    services.draftStore = [&](const QString &id) -> ChatDraftStore & {
        std::unique_ptr<ChatDraftStore> &store = stores[id];
        if (!store)
            store = std::make_unique<ChatDraftStore>(storage, QStringLiteral("bench@example.com"), id);
        return *store;
    };
    services.accountEmail = QStringLiteral("bench@example.com");
    services.tempRoot = folder.path();
    services.hooks.selectedSessionId = [] { return QStringLiteral("s1"); };
    ToviraComposerState state(std::move(services));
    ToviraLocalizationsContext l10n;
    ToviraComposerView view(nullptr, l10n, state, ToviraComposerView::Joins{[] {}, [] {}});
    view.resize(820, 240);
    view.show();
    // The caret sits at the end, so the letter is typed after the draft and Backspace removes that
    // letter again. The bare editor's cursor is moved to the end for the same reason.
    state.text().setTextWithCaret(draft, draft.size());
    ComposerTextField *field = view.textField();
    field->setFocus();

    QPlainTextEdit bare;
    // Font and size are copied from the composer's field once it is themed and laid out, so that
    // both editors wrap and paint a comparable amount of text.
    bare.setFont(field->font());
    bare.resize(field->size());
    bare.setPlainText(draft);
    bare.moveCursor(QTextCursor::End);
    bare.show();
    // Lets the pending show and layout events run before the sizes are read below and the first
    // key is timed.
    QCoreApplication::processEvents();

    BenchKeystrokes ours(field, field);
    BenchKeystrokes baseline(&bare, &bare);
    std::printf("key press to repainted text, %d characters in the draft\n", characters);
    printFigures("composer field", "bare QPlainTextEdit", compare(ours, baseline));
    // Called while the view, the stores and the temporary folder still exist, before the locals
    // are destroyed in reverse order.
    state.dispose();
    return 0;
}
