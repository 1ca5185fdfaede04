#include "main/desktop_voice_smoke_setup.h"

#include "main/self_test_switch.h"
#include "services/self_test/desktop_cloud_smoke.h"
#include "services/self_test/desktop_voice_smoke.h"
#include "services/self_test/self_test_desktop_login.h"
#include "services/voice/voice_audio_engine.h"
#include "services/voice/voice_call_platform_service.h"
#include "services/voice/voice_call_service.h"
#include "services/voice/voice_channels.h"

namespace {

// What the headless voice test owns in place of the frame: its channels and
// the engine behind them. The engine is declared last, so that it goes
// first: it answers its pending waits while the platform service the call
// uses is still there, and both go before the channels.
struct HeadlessVoiceAudio {
    explicit HeadlessVoiceAudio(const EnvironmentMap &environment)
        : platform(calls, audio, environment)
        , engine(createVoiceAudioEngine(calls, audio, environment))
    {
    }

    VoiceCallChannel calls;
    VoiceAudioChannel audio;
    VoiceCallPlatformService platform;
    // The default microphone and speaker, or the paced fake device with
    // "TOVIRA_VOICE_AUDIO_DEVICE" "fake" (a machine without a sound card).
    std::unique_ptr<VoiceAudioEngine> engine;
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
    setup.callFactory = makeVoiceCallFactory(*setup.platform, *setup.clock);
    return setup;
}
