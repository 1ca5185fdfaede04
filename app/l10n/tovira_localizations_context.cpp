/*
 * Holds the current localization and replaces it when the settings report another language mode,
 * emitting localeChanged if that switches English on or off.
 */
#include "l10n/tovira_localizations_context.h"

#include "services/settings/locale_settings_service.h"

ToviraLocalizationsContext::ToviraLocalizationsContext(ToviraLocalizations localizations, QObject *parent)
    : QObject(parent)
    , m_localizations(std::move(localizations))
{
}

// The first localization is resolved from the parameter and not from m_systemLocale, because
// members are initialised in declaration order and that one comes later.
ToviraLocalizationsContext::ToviraLocalizationsContext(LocaleSettingsService &settings, const QLocale &systemLocale, QObject *parent)
    : QObject(parent)
    , m_localizations(resolve(settings.mode(), systemLocale))
    , m_systemLocale(systemLocale)
{
    m_settingsSubscription = settings.listen([this](const ToviraLocaleMode &mode) {
        setLocalizations(resolve(mode, m_systemLocale));
    });
}

ToviraLocalizations ToviraLocalizationsContext::resolve(ToviraLocaleMode mode, const QLocale &systemLocale)
{
    switch (mode) {
    case ToviraLocaleMode::en:
        return ToviraLocalizations::english();
    case ToviraLocaleMode::zhCn:
        return ToviraLocalizations::chinese();
    case ToviraLocaleMode::system:
        break;
    }
    return systemLocale.language() == QLocale::Chinese ? ToviraLocalizations::chinese() : ToviraLocalizations::english();
}

void ToviraLocalizationsContext::setLocalizations(const ToviraLocalizations &localizations)
{
    // Compared before the assignment, which overwrites the old value. A new locale in the same
    // language is stored without a signal.
    const bool changed = localizations.isEnglish() != m_localizations.isEnglish();
    m_localizations = localizations;
    if (changed)
        Q_EMIT localeChanged();
}
