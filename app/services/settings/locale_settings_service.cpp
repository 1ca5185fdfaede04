/*
 * Keeps the interface language as one observable value backed by a stored text. The constructor
 * only takes the mode it is given, so load() has to be called to bring in the stored one. A change
 * is written to the store before the value is set, so a refused write reaches no listener.
 */
#include "services/settings/locale_settings_service.h"

#include "core/errors.h"
#include "core/preference_store.h"

#include <array>

namespace {

constexpr std::array<ToviraLocaleMode, 3> kModes{ToviraLocaleMode::system, ToviraLocaleMode::zhCn,
                                                 ToviraLocaleMode::en};

} // namespace

QString localeModeName(ToviraLocaleMode mode)
{
    switch (mode) {
    case ToviraLocaleMode::zhCn:
        return QStringLiteral("zhCn");
    case ToviraLocaleMode::en:
        return QStringLiteral("en");
    case ToviraLocaleMode::system:
        break;
    }
    // A value outside the enumeration also ends here and is named like the system mode.
    return QStringLiteral("system");
}

LocaleSettingsService::LocaleSettingsService(PreferenceStore &preferences, ToviraLocaleMode mode)
    : m_preferences(preferences)
    , m_mode(mode)
{
}

void LocaleSettingsService::load()
{
    const QString stored = m_preferences.string(QString::fromLatin1(kLocaleKey)).value_or(QString());
    ToviraLocaleMode mode = ToviraLocaleMode::system;
    // The comparison is exact, case included: "zhcn" matches no name and leaves the system mode.
    for (const ToviraLocaleMode candidate : kModes) {
        if (stored == localeModeName(candidate))
            mode = candidate;
    }
    m_mode.setValue(mode);
}

void LocaleSettingsService::setMode(ToviraLocaleMode mode)
{
    if (mode == m_mode.value())
        return;
    if (!m_preferences.setString(QString::fromLatin1(kLocaleKey), localeModeName(mode)))
        throw StateError(QStringLiteral("Cannot store the language setting"));
    m_mode.setValue(mode);
}

BroadcastSubscription LocaleSettingsService::listen(std::function<void(const ToviraLocaleMode &)> listener)
{
    return m_mode.listen(std::move(listener));
}
