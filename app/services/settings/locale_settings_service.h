#pragma once

#include "core/broadcast.h"
#include "core/value_notifier.h"

#include <QtCore/QString>

#include <functional>

class PreferenceStore;

// The language of the user interface: the system's, Simplified Chinese or
// English.
enum class ToviraLocaleMode {
    system,
    zhCn,
    en,
};

// "system", "zhCn", "en": the stored form.
QString localeModeName(ToviraLocaleMode mode);

// Holds the language mode, kept under "general.locale", and tells its
// listeners (the application root) of every change.
class LocaleSettingsService {
public:
    static constexpr char kLocaleKey[] = "general.locale";

    explicit LocaleSettingsService(PreferenceStore &preferences, ToviraLocaleMode mode = ToviraLocaleMode::system);

    // Reads the stored mode; a text that is not exactly one of the names, or
    // none, is the system mode.
    void load();
    // Stores the mode, then makes it current and tells the listeners; nothing
    // happens when it is current already. A refused write raises StateError
    // and changes nothing.
    void setMode(ToviraLocaleMode mode);

    ToviraLocaleMode mode() const { return m_mode.value(); }
    // Synchronous, on every change.
    [[nodiscard]] BroadcastSubscription listen(std::function<void(const ToviraLocaleMode &)> listener);

private:
    PreferenceStore &m_preferences;
    ValueNotifier<ToviraLocaleMode> m_mode;
};
