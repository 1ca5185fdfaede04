#include "language_guard.h"

#include "l10n/tovira_localizations.h"
#include "screens/thread/thread_view.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QRegularExpression>
#include <QtCore/QSysInfo>
#include <QtCore/QTimer>
#include <QtGui/QPaintDevice>
#include <QtGui/QPainter>
#include <QtGui/QPaintEngine>
#include <QtGui/QTextDocument>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QAbstractScrollArea>
#include <QtWidgets/QApplication>
#include <QtWidgets/QFileDialog>

#include <algorithm>
#include <climits>
#include <cmath>

namespace journey {

namespace {

// The texts that reach the window from outside the program and are shown
// as they came, with why each one passes.
struct OutsideText {
    const char *text;
    const char *why;
};

const OutsideText kOutsideTexts[] = {
    {"简体中文", "the language picker names each language in that language"},
    {"English", "the language picker names each language in that language"},
    // The development cloud's marketplace: its makers name and describe
    // their skills in the language they write in.
    {"Sample skill", "a skill's name, as its maker wrote it"},
    {"A skill listed by the development cloud; it installs nothing.", "a skill's summary, as its maker wrote it"},
    {"PDF 摘要", "a skill's name, as its maker wrote it"},
    {"把长篇 PDF 整理成要点和摘要。", "a skill's summary, as its maker wrote it"},
    {"表格清洗", "a skill's name, as its maker wrote it"},
    {"合并、去重并规范化表格数据。", "a skill's summary, as its maker wrote it"},
    {"演示文稿生成", "a skill's name, as its maker wrote it"},
    {"根据提纲生成演示文稿草稿。", "a skill's summary, as its maker wrote it"},
    {"邮件回复助手", "a skill's name, as its maker wrote it"},
    {"按语气和要点起草邮件回复。", "a skill's summary, as its maker wrote it"},
    {"资料检索", "a skill's name, as its maker wrote it"},
    {"检索公开资料并附上来源。", "a skill's summary, as its maker wrote it"},
    {"网页表单填写", "a skill's name, as its maker wrote it"},
    {"按说明自动填写网页表单。", "a skill's summary, as its maker wrote it"},
    {"代码审查清单", "a skill's name, as its maker wrote it"},
    {"对改动给出审查要点和风险。", "a skill's summary, as its maker wrote it"},
    {"电脑控制", "a skill's name, as its maker wrote it"},
    {"通过双 OCR 定位可见控件并直接操作 Windows 软件。", "a skill's summary, as its maker wrote it"},
    // A call's words: what the user said and the agent's spoken answer.
    {"你好，这是开发云的语音转写。", "the user's words in a voice call, as the cloud heard them"},
    {"桌面实时语音测试成功", "the agent's spoken answer in a voice call"},
    // The development cloud's skill makers, named by their addresses.
    {"devcloud", "a skill's maker, named by the cloud"},
    {"docs", "a skill's maker, named by the cloud"},
    {"data", "a skill's maker, named by the cloud"},
    {"mail", "a skill's maker, named by the cloud"},
    {"research", "a skill's maker, named by the cloud"},
    {"web", "a skill's maker, named by the cloud"},
    {"dev", "a skill's maker, named by the cloud"},
    // The systems a device of the account runs, as the cloud names them.
    {"linux", "a device's system, as the cloud names it"},
    {"windows", "a device's system, as the cloud names it"},
    {"macos", "a device's system, as the cloud names it"},
};

struct Outside {
    QString text;
    QRegularExpression word;
};

Outside outside(const QString &text)
{
    // A name of letters goes only where it stands as a word of its own.
    return {text, QRegularExpression(QStringLiteral("(?<![A-Za-z])") + QRegularExpression::escape(text)
                                     + QStringLiteral("(?![A-Za-z])"))};
}

std::vector<Outside> &userTexts()
{
    static std::vector<Outside> texts;
    return texts;
}

const std::vector<Outside> &listedTexts()
{
    static const std::vector<Outside> texts = [] {
        std::vector<Outside> listed;
        for (const OutsideText &known : kOutsideTexts)
            listed.push_back(outside(QString::fromUtf8(known.text)));
        // The device's name, which the system gives.
        listed.push_back(outside(QSysInfo::machineHostName()));
        return listed;
    }();
    return texts;
}

const QRegularExpression &hanCharacter()
{
    static const QRegularExpression han(QStringLiteral("[\\x{3400}-\\x{9FFF}\\x{F900}-\\x{FAFF}]"));
    return han;
}

// The Latin words the Chinese interface uses as they are: the names of
// products, protocols and keys written inside the Chinese texts.
const QSet<QString> &wordsOfChineseTexts()
{
    static const QSet<QString> words = [] {
        QSet<QString> found;
        static const QRegularExpression word(QStringLiteral("[A-Za-z]+"));
        const QHash<QString, QString> &table = ToviraLocalizations::englishTable();
        for (auto it = table.cbegin(); it != table.cend(); ++it) {
            if (!it.key().contains(hanCharacter()))
                continue;
            for (const QRegularExpressionMatch &match : word.globalMatch(it.key()))
                found.insert(match.captured().toLower());
        }
        return found;
    }();
    return words;
}

// The English of the table that is not also one of its Chinese texts.
const QSet<QString> &englishOfTheTable()
{
    static const QSet<QString> texts = [] {
        QSet<QString> found;
        const QHash<QString, QString> &table = ToviraLocalizations::englishTable();
        for (auto it = table.cbegin(); it != table.cend(); ++it) {
            if (it.value() != it.key())
                found.insert(it.value());
        }
        for (auto it = table.cbegin(); it != table.cend(); ++it)
            found.remove(it.key());
        return found;
    }();
    return texts;
}

// The line less what came from outside: the user's texts, the listed
// texts, and the extra texts of the widget (the thread's messages).
QString programPart(QString line, const QStringList &extra)
{
    QString bare = line.trimmed();
    for (const QString &ellipsis : {QStringLiteral("…"), QStringLiteral("...")}) {
        if (bare.endsWith(ellipsis))
            bare.chop(ellipsis.size());
        if (bare.startsWith(ellipsis))
            bare.remove(0, ellipsis.size());
    }
    bare = bare.trimmed();
    if (bare.isEmpty())
        return {};
    // An elided or cut name is still the name.
    for (const QString &text : extra) {
        if (text.contains(bare))
            return {};
    }
    std::vector<const Outside *> all;
    for (const Outside &text : userTexts())
        all.push_back(&text);
    for (const Outside &text : listedTexts())
        all.push_back(&text);
    for (const Outside *text : all) {
        if (text->text.contains(bare))
            return {};
    }
    // The longest first: a name inside a longer one goes with it.
    std::sort(all.begin(), all.end(), [](const Outside *a, const Outside *b) { return a->text.size() > b->text.size(); });
    for (const Outside *text : all) {
        if (line.contains(text->text))
            line.replace(text->word, QStringLiteral(" "));
    }
    return line.trimmed();
}

bool isEnglishOfTheProgram(const QString &text)
{
    if (englishOfTheTable().contains(text))
        return true;
    // A word of the other language: letters only, at least two of them, not
    // a name the Chinese texts use too. Identifiers (with digits, dots,
    // slashes, @ or _) are names, not words.
    static const QRegularExpression token(QStringLiteral("[A-Za-z0-9_@./\\\\-]+"));
    static const QRegularExpression word(QStringLiteral("^[A-Za-z][a-z]+\\.?$"));
    for (const QRegularExpressionMatch &match : token.globalMatch(text)) {
        const QString piece = match.captured();
        if (!word.match(piece).hasMatch())
            continue;
        QString bare = piece;
        if (bare.endsWith(u'.'))
            bare.chop(1);
        if (!wordsOfChineseTexts().contains(bare.toLower()))
            return true;
    }
    return false;
}

// A paint device that keeps the texts drawn on it and nothing else.
class TextRecordingEngine : public QPaintEngine {
public:
    TextRecordingEngine()
        : QPaintEngine(QPaintEngine::AllFeatures)
    {
    }

    struct Piece {
        QPointF at;
        qreal width = 0;
        QString text;
    };

    bool begin(QPaintDevice *) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState &) override {}
    void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
    void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
    void drawPolygon(const QPoint *, int, PolygonDrawMode) override {}
    void drawPath(const QPainterPath &) override {}
    void drawRects(const QRect *, int) override {}
    void drawRects(const QRectF *, int) override {}
    void drawLines(const QLine *, int) override {}
    void drawLines(const QLineF *, int) override {}
    void drawEllipse(const QRectF &) override {}
    void drawEllipse(const QRect &) override {}
    void drawPoints(const QPointF *, int) override {}
    void drawPoints(const QPoint *, int) override {}
    void drawImage(const QRectF &, const QImage &, const QRectF &, Qt::ImageConversionFlags) override {}
    void drawTiledPixmap(const QRectF &, const QPixmap &, const QPointF &) override {}
    void drawTextItem(const QPointF &p, const QTextItem &textItem) override
    {
        const QPointF at = painter() ? painter()->transform().map(p) : p;
        pieces.push_back({at, textItem.width(), textItem.text()});
    }
    Type type() const override { return QPaintEngine::User; }

    // The pieces joined into lines: a piece that starts where the one
    // before it on the same baseline ended continues its line.
    QStringList lines() const
    {
        QStringList joined;
        const Piece *last = nullptr;
        for (const Piece &piece : pieces) {
            if (last && std::abs(last->at.y() - piece.at.y()) < 0.5
                && std::abs(last->at.x() + last->width - piece.at.x()) < 2.0)
                joined.last() += piece.text;
            else
                joined << piece.text;
            last = &piece;
        }
        return joined;
    }

    std::vector<Piece> pieces;
};

class TextRecordingDevice : public QPaintDevice {
public:
    explicit TextRecordingDevice(QSize size)
        : m_size(size)
    {
    }

    QPaintEngine *paintEngine() const override { return &m_engine; }
    QStringList lines() const { return m_engine.lines(); }

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return m_size.width();
        case PdmHeight:
            return m_size.height();
        case PdmWidthMM:
            return m_size.width() * 254 / 960;
        case PdmHeightMM:
            return m_size.height() * 254 / 960;
        case PdmNumColors:
            return INT_MAX;
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(QPaintDevice::devicePixelRatioFScale());
        default:
            return 0;
        }
    }

private:
    QSize m_size;
    mutable TextRecordingEngine m_engine;
};

// The texts of the thread's messages: the user's and the agents', and the
// activity lines' details, which carry the agents' commands and tools.
QStringList threadMessageTexts(QWidget *viewport)
{
    QStringList texts;
    auto *thread = qobject_cast<ThreadView *>(viewport->parentWidget());
    if (!thread || thread->viewport() != viewport)
        return texts;
    for (const QString &key : thread->builtKeys()) {
        if (const QTextDocument *document = thread->documentFor(key))
            texts << document->toPlainText().split(QRegularExpression(QStringLiteral("[\\n\\x{2028}\\x{2029}]")));
    }
    return texts;
}

QString objectPath(const QWidget *widget)
{
    QStringList names;
    for (const QWidget *up = widget; up; up = up->parentWidget()) {
        if (!up->objectName().isEmpty())
            names.prepend(up->objectName());
        if (up->isWindow())
            break;
    }
    if (names.isEmpty() || names.last() != widget->objectName())
        names << QString::fromLatin1(widget->metaObject()->className());
    return names.join(u'/');
}

// The texts of the system's file dialog that Qt's own Chinese table (as
// Debian ships it) leaves in English: the type column's words.
const QStringList kFileDialogTexts{QStringLiteral("Folder"), QStringLiteral("Drive"), QStringLiteral("File")};

std::optional<QString> otherLanguageIn(QWidget *widget, Language language)
{
    // The file dialog's lists hold the file system's names and dates.
    if (qobject_cast<QFileDialog *>(widget->window()) && widget->parentWidget()
        && qobject_cast<QAbstractItemView *>(widget->parentWidget()))
        return std::nullopt;
    QStringList lines = drawnLines(widget);
    if (widget->isWindow())
        lines << widget->windowTitle();
    QStringList extra = threadMessageTexts(widget);
    if (qobject_cast<QFileDialog *>(widget->window()))
        extra << kFileDialogTexts;
    QStringList wrong;
    for (const QString &line : lines) {
        const QString part = programPart(line, extra);
        if (!part.isEmpty() && isOtherLanguage(part, language))
            wrong << line;
    }
    if (wrong.isEmpty())
        return std::nullopt;
    return objectPath(widget) + QStringLiteral(": ") + wrong.join(QStringLiteral(" | "));
}

} // namespace

void rememberUserText(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return;
    for (const Outside &known : userTexts()) {
        if (known.text == trimmed)
            return;
    }
    userTexts().push_back(outside(trimmed));
}

void forgetUserTexts()
{
    userTexts().clear();
}

bool isOtherLanguage(const QString &line, Language language)
{
    if (language == Language::english)
        return line.contains(hanCharacter());
    return isEnglishOfTheProgram(line.trimmed());
}

QStringList drawnLines(QWidget *widget)
{
    if (!widget || widget->size().isEmpty())
        return {};
    TextRecordingDevice device(widget->size());
    widget->render(&device, QPoint(), QRegion(), QWidget::RenderFlags());
    return device.lines();
}

QStringList textsOfTheOtherLanguage(QWidget *within, Language language)
{
    QStringList found;
    if (!within || !within->isVisible())
        return found;
    QList<QWidget *> widgets{within};
    widgets += within->findChildren<QWidget *>();
    for (QWidget *widget : widgets) {
        if (!widget->isVisible())
            continue;
        if (std::optional<QString> wrong = otherLanguageIn(widget, language))
            found << *wrong;
    }
    return found;
}

LanguageGuard::LanguageGuard(std::function<std::optional<Language>()> language)
    : m_language(std::move(language))
{
    qApp->installEventFilter(this);
}

LanguageGuard::~LanguageGuard()
{
    qApp->removeEventFilter(this);
}

bool LanguageGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Paint || m_rendering || !watched->isWidgetType())
        return false;
    auto *widget = static_cast<QWidget *>(watched);
    if (!m_queued.contains(widget)) {
        m_queued.insert(widget);
        m_painted.emplace_back(widget);
    }
    if (!m_checkQueued) {
        m_checkQueued = true;
        // After the paint: the widget is drawn once more as it stands then.
        QTimer::singleShot(0, this, &LanguageGuard::checkPainted);
    }
    return false;
}

void LanguageGuard::checkPainted()
{
    m_checkQueued = false;
    std::vector<QPointer<QWidget>> painted;
    painted.swap(m_painted);
    m_queued.clear();
    const std::optional<Language> language = m_language();
    if (!language)
        return;
    if (language != m_lastLanguage) {
        // The user just changed the language: the screens put their texts
        // again as they are told, some on the next turn of the event loop;
        // what they paint meanwhile is looked at once that time is over.
        m_lastLanguage = language;
        m_settling.start();
    }
    if (m_settling.isValid() && m_settling.elapsed() < kSettleMilliseconds) {
        for (const QPointer<QWidget> &widget : painted)
            m_deferred.push_back(widget);
        if (!m_deferredQueued) {
            m_deferredQueued = true;
            QTimer::singleShot(kSettleMilliseconds, this, [this] {
                m_deferredQueued = false;
                std::vector<QPointer<QWidget>> deferred;
                deferred.swap(m_deferred);
                const std::optional<Language> now = m_language();
                for (const QPointer<QWidget> &widget : deferred) {
                    if (now && widget && widget->isVisible())
                        check(widget, *now);
                }
            });
        }
        return;
    }
    for (const QPointer<QWidget> &widget : painted) {
        if (widget && widget->isVisible())
            check(widget, *language);
    }
}

void LanguageGuard::check(QWidget *widget, Language language)
{
    m_rendering = true;
    const std::optional<QString> wrong = otherLanguageIn(widget, language);
    m_rendering = false;
    if (wrong && !m_findings.contains(*wrong))
        m_findings << *wrong;
}

} // namespace journey
