#pragma once

#include "providers/voice/voice_call_screen_state.h"

#include <QtWidgets/QWidget>

class QLabel;
class QToolButton;
class QVBoxLayout;
class ToviraLocalizationsContext;

// The full-window page of one voice call, drawn from its state: title and
// close button, elapsed time, status badge and text, the error, the last
// lines said and the mute and hang-up controls, in a centred column of at
// most 560 by 640. It opens the call when made and emits closed() once the
// call has ended; the page cannot be left another way.
class VoiceCallScreen final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kMaxWidth = 560;
    static constexpr int kMaxHeight = 640;
    static constexpr int kControlSize = 62;
    // Transcript lines are this wide at most, in a window at least
    // kWideWindow wide, else kNarrowLineWidth.
    static constexpr int kWideWindow = 700;
    static constexpr int kWideLineWidth = 500;
    static constexpr int kNarrowLineWidth = 320;

    VoiceCallScreen(VoiceCallScreenState::Services services, const ToviraLocalizationsContext &l10n,
                    QWidget *parent = nullptr);
    ~VoiceCallScreen() override;

    VoiceCallScreenState &state() { return *m_state; }
    // The widest a transcript line may be in the window of this moment.
    int lineMaxWidth() const;

Q_SIGNALS:
    void closed();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void endCall();
    void refreshTitle();
    void refreshStatus();
    void refreshElapsed();
    void refreshError();
    void refreshTranscript();
    void refreshMute();

    const ToviraLocalizationsContext &m_l10n;
    VoiceCallScreenState *m_state = nullptr;
    QWidget *m_panel = nullptr;
    QLabel *m_title = nullptr;
    QToolButton *m_close = nullptr;
    QLabel *m_elapsed = nullptr;
    QLabel *m_badge = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_error = nullptr;
    QWidget *m_transcript = nullptr;
    QVBoxLayout *m_transcriptLayout = nullptr;
    QToolButton *m_mute = nullptr;
    QToolButton *m_hangUp = nullptr;
    int m_appliedLineWidth = 0;
};
