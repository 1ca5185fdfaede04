#pragma once

#include "core/broadcast.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>
#include <memory>

class AccountContext;
class AppContext;
class AppContextShellServices;
class FileActionService;
class MathTypesetter;
class ShellComposerHost;
class ToviraLocalizationsContext;
class ToviraShellScreenState;
class QWidget;

// Keeps the main screen's state for as long as its screen lives, over the
// account context of the moment: made when the account's context exists,
// disposed the moment that context starts to go, made again for the next.
class ShellScreenStateHost : public QObject {
    Q_OBJECT

public:
    using Translate = std::function<QString(const QString &source)>;

    // What the centre column needs besides the contexts; without the
    // localization the screen keeps its own centre.
    struct CentreParts {
        const ToviraLocalizationsContext *l10n = nullptr;
        FileActionService *fileActions = nullptr;
    };

    // A child of the screen, so that it goes with it.
    ShellScreenStateHost(AppContext &context, QWidget *screen, Translate translate, CentreParts centre);
    ShellScreenStateHost(AppContext &context, QWidget *screen, Translate translate)
        : ShellScreenStateHost(context, screen, std::move(translate), CentreParts{nullptr, nullptr})
    {
    }
    ~ShellScreenStateHost() override;

    ToviraShellScreenState *state() const { return m_state.get(); }
    ShellComposerHost *composer() const { return m_composer.get(); }

private:
    void attach(AccountContext *account);
    void detach();
    void placeCentre();

    AppContext &m_context;
    QPointer<QWidget> m_screen;
    Translate m_translate;
    BroadcastSubscription m_accountSubscription;
    std::unique_ptr<AppContextShellServices> m_services;
    std::unique_ptr<ToviraShellScreenState> m_state;
    CentreParts m_centre;
    std::unique_ptr<MathTypesetter> m_typesetter;
    std::unique_ptr<ShellComposerHost> m_composer;
};
