#include "real_codex_fixture.h"

#include "agent_kernel/codex/codex_kernel_adapter.h"
#include "agent_kernel/codex/memory_codex_thread_store.h"
#include "core/errors.h"
#include "providers/settings/ai_settings_screen_state.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include "support/fake_ai_settings_services.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// The real Codex program's catalogue behind the AI settings page's kernel
// seam. Signing in with ChatGPT needs the network, so the account is taken
// as signed in; the model list is the real program's answer.
class RealCodexCatalogKernel final : public AiSettingsKernel {
public:
    explicit RealCodexCatalogKernel(CodexKernelAdapter &adapter)
        : m_adapter(adapter)
    {
    }
    KernelAccountStatus accountStatus() const override { return aiSettingsSignedIn(); }
    Broadcast<KernelAccountStatus> &accountStatuses() override { return m_statuses; }
    QCoro::Task<KernelAccountStatus> initializeAccount() override { return signedIn(); }
    QCoro::Task<KernelAccountStatus> refreshAccount(bool) override { return signedIn(); }
    QCoro::Task<KernelAccountStatus> retryAccount() override { return signedIn(); }
    QCoro::Task<KernelLoginChallenge> startLogin() override
    {
        throw UnsupportedOperationError(QStringLiteral("no sign-in offline"));
        co_return {};
    }
    QCoro::Task<void> logout() override { co_return; }
    void reportAccountError(const std::exception_ptr &) override {}
    QCoro::Task<QList<KernelModelOption>> listModels() override { return m_adapter.listModels(); }

private:
    static QCoro::Task<KernelAccountStatus> signedIn() { co_return aiSettingsSignedIn(); }

    CodexKernelAdapter &m_adapter;
    Broadcast<KernelAccountStatus> m_statuses;
};

class RealCodexSettingsTest : public RealCodexFixture {
protected:
    void TearDown() override
    {
        if (adapter)
            waitForTask(adapter->dispose(), kRealWatchdog);
    }

    std::unique_ptr<AgentDiagnosticLogService> log;
    std::unique_ptr<CodexKernelAdapter> adapter;
};

} // namespace

TEST_F(RealCodexSettingsTest, TheCodexPanelShowsTheRealProgramsModelList)
{
    log = std::make_unique<AgentDiagnosticLogService>(Clock::system(), EnvironmentMap{},
                                                      folder.filePath(QStringLiteral("logs")));
    adapter = std::make_unique<CodexKernelAdapter>(
        CodexKernelAdapterOptions{.diagnosticLog = log.get(),
                                  .launcher = launcherWithConfig(kQuietConfig),
                                  .threadStore = std::make_shared<MemoryCodexThreadStore>()});
    RealCodexCatalogKernel kernel(*adapter);
    FakeAiSettingsServices services;
    services.codexKernel = &kernel;
    AISettingsScreenState state(services);
    waitForTask(state.initState(), kRealWatchdog);
    waitForTask(state.refreshCodex(true), kRealWatchdog);

    ASSERT_FALSE(state.codexCatalog().isEmpty()) << state.statusText().key.toStdString();
    for (const KernelModelOption &option : state.codexCatalog())
        EXPECT_FALSE(option.id.isEmpty());
    EXPECT_FALSE(state.codexModel().isEmpty());
    EXPECT_TRUE(state.activeCodexModel().has_value());
    // What the page showed is what it stored and published.
    const auto published = services.publishesOf(AiKernel::codex);
    ASSERT_FALSE(published.isEmpty());
    EXPECT_EQ(published.last().models, state.codexCatalog());
}
