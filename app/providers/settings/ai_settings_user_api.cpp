/*
 * Keeps the model lists of the user's own endpoint and carries changes to them to storage and the
 * cloud. Edits first change the in-memory candidates, visible ids and selection; saveUserApiModels
 * then writes them through m_preferences and ends in publishUserApiCatalog, which reads the stored
 * endpoint and models back to publish them. The free functions supply the rules for cleaning,
 * defaulting and naming. The page can go away while a coroutine waits, so code that uses members
 * after an await tests a QPointer first.
 */
#include "providers/settings/ai_settings_screen_state.h"

#include "core/errors.h"
#include "providers/settings/ai_settings_services.h"
#include "providers/settings/settings_values.h"
#include "services/settings/api_endpoint_service.h"
#include "services/settings/model_preferences_service.h"

#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QUrl>

namespace {

constexpr qsizetype kAiUserApiDefaultVisibleLimit = 8;

KernelModelOption aiUserApiCatalogEntry(const QString &id)
{
    KernelModelOption option;
    option.id = id;
    option.displayName = id;
    option.description = QStringLiteral("电脑 API");
    option.inputModalities = {QStringLiteral("text"), QStringLiteral("image")};
    return option;
}

bool aiUserApiNamesAnyOf(const QString &id, std::initializer_list<const char *> words)
{
    // The id is lowered and searched for substrings, so the words passed in must be lower case;
    // "My-GPT-5-mini" matches "gpt-5".
    const QString lower = id.toLower();
    for (const char *word : words) {
        if (lower.contains(QLatin1String(word)))
            return true;
    }
    return false;
}

} // namespace

QStringList mergeModels(const QStringList &ids)
{
    QStringList merged;
    QSet<QString> seen;
    for (const QString &id : ids) {
        // Trimming precedes the duplicate test, so {" a ", "a", "", "b"} gives {"a", "b"}.
        const QString trimmed = id.trimmed();
        if (trimmed.isEmpty() || seen.contains(trimmed))
            continue;
        seen.insert(trimmed);
        merged.append(trimmed);
    }
    return merged;
}

QString pickPreferredModel(const QStringList &ids)
{
    if (ids.isEmpty())
        return {};
    for (const QString &id : ids) {
        if (aiUserApiNamesAnyOf(id, {"gpt-5", "opus", "sonnet"}))
            return id;
    }
    return ids.constFirst();
}

QStringList defaultVisibleModels(const QStringList &ids, const QString &selected)
{
    QStringList result;
    if (!selected.trimmed().isEmpty())
        result.append(selected.trimmed());
    for (const QString &id : ids) {
        // The limit covers the whole result: a selected id uses one of the eight places, so at
        // most seven others follow it.
        if (result.size() >= kAiUserApiDefaultVisibleLimit)
            break;
        if (aiUserApiNamesAnyOf(id, {"gpt-", "claude", "sonnet", "opus", "deepseek", "qwen"}) && !result.contains(id))
            result.append(id);
    }
    if (result.isEmpty() && !ids.isEmpty())
        result.append(ids.constFirst());
    return result;
}

QString customApiEndpointNameOf(const QString &baseUrl)
{
    // An address typed without a scheme parses with no host, so it gets the fallback name, as an
    // invalid one does.
    const QUrl url(baseUrl.trimmed(), QUrl::StrictMode);
    const QString host = url.isValid() ? url.host().trimmed() : QString();
    return host.isEmpty() ? QStringLiteral("我的 API") : host;
}

QStringList AISettingsScreenState::candidateModels() const
{
    // Walks the candidates rather than the visible ids, so the result keeps candidate order and
    // leaves out visible ids that are no longer candidates.
    QStringList visible;
    for (const QString &id : m_candidates) {
        if (m_visibleUserApi.contains(id))
            visible.append(id);
    }
    return visible;
}

// Falls back step by step so that the list is empty only when there are no candidates. With
// candidates {a, b} and none visible, a selected b gives {b}; without a selection the result is
// {a}.
QStringList AISettingsScreenState::dropdownModels() const
{
    const QStringList visible = candidateModels();
    if (!visible.isEmpty())
        return visible;
    if (!m_selectedUserApi.isEmpty() && m_candidates.contains(m_selectedUserApi))
        return {m_selectedUserApi};
    if (!m_candidates.isEmpty())
        return {m_candidates.constFirst()};
    return {};
}

QCoro::Task<void> AISettingsScreenState::addCustomModel()
{
    const QString id = addModelField.trimmed();
    if (id.isEmpty())
        co_return;
    // The new id goes first; one already present moves to the front, {a, b} plus b becoming {b,
    // a}.
    m_candidates = mergeModels(QStringList{id} + m_candidates);
    if (!m_visibleUserApi.contains(id))
        m_visibleUserApi.append(id);
    m_selectedUserApi = id;
    addModelField.clear();
    Q_EMIT changed();
    co_await saveUserApiModels(true);
}

QCoro::Task<void> AISettingsScreenState::selectUserApiModel(QString id)
{
    id = id.trimmed();
    if (id.isEmpty() || !m_candidates.contains(id))
        co_return;
    m_selectedUserApi = id;
    Q_EMIT changed();
    co_await saveUserApiModels(true);
}

QCoro::Task<void> AISettingsScreenState::setVisibleModels(QStringList ids)
{
    m_visibleUserApi = ids;
    // dropdownModels reads m_visibleUserApi, so the new ids must be stored first. A selection they
    // hide is replaced: with only a visible out of {a, b}, a selected b becomes a.
    const QStringList dropdown = dropdownModels();
    if (m_selectedUserApi.isEmpty() || !dropdown.contains(m_selectedUserApi))
        m_selectedUserApi = pickPreferredModel(dropdown);
    Q_EMIT changed();
    QCoro::Task<void> saving = saveUserApiModels();
    try {
        co_await std::move(saving);
    } catch (const std::exception &) {
        // The page keeps what it shows; the next save writes it again.
        printFailure(QStringLiteral("saving the visible user-API models failed: "), std::current_exception());
    }
}

// Replaces the stored models with the current candidates, then stores the visible ones as a subset
// of the refs that call returned. The selected ref is written only when selectModel is true and
// the selection is among those refs. Publishing comes last because it reads the stored refs back.
QCoro::Task<void> AISettingsScreenState::saveUserApiModels(bool selectModel)
{
    QPointer self(this);
    const QStringList visible = candidateModels();
    const QString endpointId = m_preferences->ensureUserApiEndpointId();
    const QList<ModelRef> refs = m_preferences->replaceUserApiModels(m_candidates, endpointId, customApiEndpointName());
    QList<ModelRef> visibleRefs;
    for (const ModelRef &ref : refs) {
        if (visible.contains(ref.modelId))
            visibleRefs.append(ref);
    }
    m_preferences->saveVisibleModelsForSource(ModelSource::userApi, visibleRefs);
    if (selectModel && !m_selectedUserApi.isEmpty()) {
        for (const ModelRef &ref : refs) {
            if (ref.modelId == m_selectedUserApi) {
                m_preferences->saveSelectedModelRef(ref);
                break;
            }
        }
    }
    co_await publishUserApiCatalog();
}

QCoro::Task<void> AISettingsScreenState::publishUserApiCatalog()
{
    if (!hasToken())
        co_return;
    QPointer self(this);
    const ApiEndpointValues endpoint = co_await m_endpoint->readStoredCurrent();
    if (!self)
        co_return;
    const QList<ModelRef> refs = m_preferences->readUserApiModelRefs();
    // Counts as signed in only with an address, a key and at least one model: a complete endpoint
    // with no models is published as signed out.
    const bool signedIn =
        !endpoint.baseUrl.trimmed().isEmpty() && !endpoint.authToken.trimmed().isEmpty() && !refs.isEmpty();
    QList<KernelModelOption> catalog;
    for (const ModelRef &ref : refs)
        catalog.append(aiUserApiCatalogEntry(ref.modelId));
    co_await publishCatalog(AiKernel::kelvra, signedIn, catalog);
}

QCoro::Task<void> AISettingsScreenState::saveCustomApi()
{
    // The fields are copied before the first wait, so typing during the save doesn't change what
    // is stored.
    const QString baseUrl = baseUrlField.trimmed();
    const QString key = apiKeyField.trimmed();
    const QString model = m_selectedUserApi;
    if (baseUrl.isEmpty() || key.isEmpty()) {
        setStatus(QStringLiteral("需要 URL 和 API Key 才能保存"), false);
        co_return;
    }
    QPointer self(this);
    m_saving = true;
    setStatus(QString(), std::nullopt);
    try {
        const ApiEndpointValues stored = co_await m_endpoint->readStoredCurrent();
        if (!self)
            co_return;
        // Candidates added or fetched before the first save belong to this
        // endpoint: only a move away from a stored address drops them.
        const QString storedUrl = stored.baseUrl.trimmed();
        // The comparison is exact after trimming, so even an added trailing slash counts as a
        // move. With nothing stored yet it is false and the candidates stay.
        const bool changedUrl = !storedUrl.isEmpty() && storedUrl != baseUrl;
        // Saved before the models are touched: if this throws, the catch reports it and the lists
        // stay as they were.
        co_await m_endpoint->save(baseUrl, key, model);
        if (!self)
            co_return;
        if (changedUrl) {
            m_preferences->clearUserApiModels();
            m_candidates.clear();
            m_visibleUserApi.clear();
            m_selectedUserApi.clear();
            Q_EMIT changed();
            co_await publishUserApiCatalog();
        } else if (!m_candidates.isEmpty()) {
            co_await saveUserApiModels(!m_selectedUserApi.isEmpty());
        } else {
            co_await publishUserApiCatalog();
        }
        if (!self)
            co_return;
        setStatus(QStringLiteral("已保存"), true);
    } catch (const std::exception &) {
        if (!self)
            co_return;
        setStatus(SettingsText(QStringLiteral("保存失败：{error}"),
                               {{QStringLiteral("error"), settingsFailureText(std::current_exception())}}),
                  false);
    }
    m_saving = false;
    Q_EMIT changed();
}

QCoro::Task<void> AISettingsScreenState::testConnection()
{
    const QString baseUrl = baseUrlField.trimmed();
    const QString key = apiKeyField.trimmed();
    const QString model = m_selectedUserApi;
    if (baseUrl.isEmpty() || key.isEmpty() || model.isEmpty()) {
        setStatus(QStringLiteral("需要 URL、API Key 和模型"), false);
        co_return;
    }
    QPointer self(this);
    m_testing = true;
    setStatus(QString(), std::nullopt);
    try {
        const ApiEndpointTestResult result = co_await m_endpoint->testConnection(baseUrl, key, model);
        if (!self)
            co_return;
        // The result carries its own success flag and message; the catch handles only a call that
        // threw.
        setStatus(SettingsText(result.message, result.args), result.success);
    } catch (const std::exception &) {
        if (!self)
            co_return;
        setStatus(SettingsText(QStringLiteral("测试失败：{error}"),
                               {{QStringLiteral("error"), settingsFailureText(std::current_exception())}}),
                  false);
    }
    m_testing = false;
    Q_EMIT changed();
}

QCoro::Task<void> AISettingsScreenState::fetchModels()
{
    const QString baseUrl = baseUrlField.trimmed();
    const QString key = apiKeyField.trimmed();
    if (baseUrl.isEmpty() || key.isEmpty()) {
        setStatus(QStringLiteral("请先填写 Base URL 和 API Key"), false);
        co_return;
    }
    QPointer self(this);
    m_fetchingUserApi = true;
    setStatus(QString(), std::nullopt);
    try {
        const QStringList fetched = co_await m_endpoint->fetchModels(baseUrl, key);
        if (!self)
            co_return;
        QStringList ids = fetched;
        // The selected id is added at the end so that a fetched list without it doesn't drop it
        // from the candidates.
        if (!m_selectedUserApi.isEmpty())
            ids.append(m_selectedUserApi);
        const QStringList merged = mergeModels(ids);
        // Visible ids that still exist keep their order; the defaults come in only when none is
        // left. With {foo, gpt-5} merged, visible {foo, old} becomes {foo}, while {old} alone
        // gives way to the defaults.
        QStringList visible;
        for (const QString &id : std::as_const(m_visibleUserApi)) {
            if (merged.contains(id))
                visible.append(id);
        }
        if (visible.isEmpty())
            visible = defaultVisibleModels(merged, m_selectedUserApi);
        m_candidates = merged;
        m_visibleUserApi = visible;
        const QStringList dropdown = dropdownModels();
        if (m_selectedUserApi.isEmpty() || !dropdown.contains(m_selectedUserApi))
            m_selectedUserApi = pickPreferredModel(dropdown);
        // Counts what the endpoint returned, before duplicates are merged and the selected id is
        // added.
        setStatus(SettingsText(QStringLiteral("已获取 {count} 个模型"), {{QStringLiteral("count"), fetched.size()}}), true);
        // The new lists are already in place; if saving throws, the catch replaces the success
        // status and the lists stay in memory.
        co_await saveUserApiModels();
    } catch (const std::exception &) {
        if (!self)
            co_return;
        setStatus(SettingsText(QStringLiteral("获取失败：{error}"),
                               {{QStringLiteral("error"), settingsFailureText(std::current_exception())}}),
                  false);
    }
    if (!self)
        co_return;
    m_fetchingUserApi = false;
    Q_EMIT changed();
}
