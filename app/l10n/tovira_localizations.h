#pragma once

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QLocale>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <optional>
#include <utility>

// The named values of a text's placeholders, in the caller's order:
//   l10n.text(u"正在编辑：{preview}"_s, {{u"preview"_s, preview}})
// A null value fills its placeholder with nothing; any other value with its
// ordinary text form.
using ToviraTextArgs = QList<std::pair<QString, QVariant>>;

// Turns a user-visible text, written in Simplified Chinese where it is used
// and looked up by that Chinese text, into the text of one locale. In English
// the fixed table, then a few patterns for texts that carry numbers or
// names, then the key unchanged; in every other locale the key itself.
class ToviraLocalizations {
public:
    // Simplified Chinese (zh_CN), the localization outside any scope.
    ToviraLocalizations();
    explicit ToviraLocalizations(const QLocale &locale);

    static ToviraLocalizations english();
    static ToviraLocalizations chinese();

    const QLocale &locale() const { return m_locale; }
    bool isEnglish() const { return m_english; }

    // The text of the key in this locale with its {name} placeholders filled
    // in one pass from left to right; a value once inserted is never scanned
    // again, so a value holding "{other}" stays as it is.
    QString text(const QString &key, const ToviraTextArgs &args = {}) const;

    // Whether the locale is one the application offers: its language,
    // after the mapping of deprecated codes, is Chinese or English.
    static bool isSupported(const QLocale &locale);

    // The English table as loaded from the resource; empty when the resource
    // is missing or damaged (every text then stays Chinese).
    static const QHash<QString, QString> &englishTable();

private:
    static std::optional<QString> dynamicEnglish(const QString &key);

    QLocale m_locale;
    bool m_english = false;
};

// The two halves of a text written as "中文 / English": a Chinese part, the
// last " / ", and a part without Chinese that has Latin letters; nothing
// for any other text.
std::optional<std::pair<QString, QString>> splitBilingualText(const QString &text);

// Fills the {name} placeholders of a text in one left-to-right pass; a
// placeholder without an argument stays as it is.
QString fillToviraPlaceholders(const QString &text, const ToviraTextArgs &args);
