#pragma once

#include "core/broadcast.h"
#include "l10n/tovira_localizations.h"

#include <QtCore/QObject>

class LocaleSettingsService;
enum class ToviraLocaleMode;

// The localization every screen gets through its constructor: the current
// locale's texts, and a signal when the user changes the language, so a
// screen can set its texts again. Nothing global: the composition root owns
// one and hands it down.
class ToviraLocalizationsContext : public QObject {
    Q_OBJECT
public:
    // A fixed localization (Simplified Chinese unless given), for tests and
    // for screens outside the application root.
    explicit ToviraLocalizationsContext(ToviraLocalizations localizations = {}, QObject *parent = nullptr);
    // Follows the language mode of the settings; the system mode takes the
    // given system locale. The settings must outlive this object.
    ToviraLocalizationsContext(LocaleSettingsService &settings, const QLocale &systemLocale, QObject *parent = nullptr);

    // The locale of a language mode: English and Simplified Chinese as named;
    // the system mode is Chinese when the system's language is Chinese and
    // English for every other language.
    static ToviraLocalizations resolve(ToviraLocaleMode mode, const QLocale &systemLocale);

    const ToviraLocalizations &localizations() const { return m_localizations; }
    QString tr(const QString &key, const ToviraTextArgs &args = {}) const { return m_localizations.text(key, args); }
    bool isEnglish() const { return m_localizations.isEnglish(); }

    // Tells the listeners only when the language really changes.
    void setLocalizations(const ToviraLocalizations &localizations);

Q_SIGNALS:
    void localeChanged();

private:
    ToviraLocalizations m_localizations;
    QLocale m_systemLocale;
    BroadcastSubscription m_settingsSubscription;
};
