#pragma once

#include "devcloud/fake_cloud.h"
#include "devcloud/loopback_tls.h"
#include "services/cloud/api_service.h"
#include "services/desktop_update/desktop_update_service.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "support/fake_desktop_updater.h"
#include "support/temp_dir.h"

#include <memory>

class Clock;

// A real desktop update service with the Windows profile (running build 100)
// against an https fake cloud on 127.0.0.1 that serves the manifest, with
// the hand-off going to a fake updater that never answers.
struct WindowsUpdateRig {
    explicit WindowsUpdateRig(Clock &clock);

    // Serves a manifest of build `build` ("2.4.0" when 240) pointing at an
    // installer on the fake; a build at or below 100 is not newer.
    void serveManifest(qint64 build = 240, bool forced = false);
    // Any answer for the manifest (a status without an update, a bad body).
    void serveManifestResponse(int status, const QByteArray &body);

    const LoopbackTlsIdentity &tls = LoopbackTlsIdentity::loopback();
    TrustedTestAuthority trust{tls.authorityCertificatePem};
    FakeCloud cloud{tls.serverCertificatePem, tls.serverPrivateKeyPem};
    TempDir dir;
    AgentDiagnosticLogService log;
    std::unique_ptr<ApiService> api;
    std::unique_ptr<DesktopUpdateService> service;
    const QByteArray installer = fakeDesktopInstaller(0, 4000);
};
