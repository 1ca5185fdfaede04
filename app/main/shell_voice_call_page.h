#pragma once

#include "providers/composer/composer_voice_call.h"
#include "services/voice/voice_call.h"

#include <QtCore/QPointer>

#include <qcoro/qcorotask.h>

class ApiService;
class Clock;
class QWidget;
class ToviraLocalizationsContext;

// Shows the voice call page as a full page over the screen, following its
// size, until the call has ended (or the screen goes). The client, clock
// and texts must outlive the screen.
QCoro::Task<void> showVoiceCallPage(QPointer<QWidget> screen, ApiService &api, Clock &clock,
                                    const ToviraLocalizationsContext &l10n, VoiceCallFactory calls,
                                    VoiceCallPageRequest request);
