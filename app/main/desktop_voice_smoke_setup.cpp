#include "main/desktop_voice_smoke_setup.h"

#include "main/self_test_switch.h"
#include "services/self_test/desktop_cloud_smoke.h"
#include "services/self_test/desktop_voice_smoke.h"
#include "services/self_test/self_test_desktop_login.h"
#include "services/voice/voice_call_platform_service.h"
#include "services/voice/voice_channels.h"

namespace {

// What the headless voice test owns in place of the frame: its channels and
// the engine behind them. The platform service is declared last, so that it
// goes first and lets go of the channels it listens on.
struct HeadlessVoiceAudio {
    explicit HeadlessVoiceAudio(const EnvironmentMap &environment)
        : platform(calls, audio, environment)
    {
    }

    VoiceCallChannel calls;
    VoiceAudioChannel audio;
    // The voice audio engine attaches to `calls` and `audio` here
    // ("TOVIRA_VOICE_AUDIO_DEVICE" "fake" gives it a paced fake device).
    // Until it does, the channels have no handler and the run fails when
    // the call starts its audio.
    VoiceCallPlatformService platform;
};

} // namespace

DesktopVoiceSmokeSetup desktopVoiceSmokeSetup(const EnvironmentMap &environment)
{
    // The cloud, the clock, the stored sign-in and the outbox's ids as the
    // cloud development test has them.
    DesktopCloudSmokeSetup shared = desktopCloudSmokeSetup(environment);
    DesktopVoiceSmokeSetup setup;
    setup.environment = std::move(shared.environment);
    setup.cloudBaseUrl = std::move(shared.cloudBaseUrl);
    setup.clock = shared.clock;
    setup.login = std::move(shared.login);
    setup.clientMessageId = std::move(shared.clientMessageId);
    auto audio = std::make_shared<HeadlessVoiceAudio>(environment);
    setup.platform = std::shared_ptr<VoiceCallPlatformService>(audio, &audio->platform);
    // The voice call service's factory over `audio->platform` goes here; until
    // then no call can be made and the run fails at its first stage.
    setup.callFactory = nullptr;
    return setup;
}
