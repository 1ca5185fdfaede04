/*
 * Holds the state behind a skill marketplace page: it requests JSON through the API routes, parses
 * it into member lists and announces changes with changed(). bootstrap() and search() show cached
 * answers first, then start refreshes that replace them and write the cache again. Actions on one
 * skill go through run(), which admits one action per skill id and refreshes the lists after a
 * success. The object can be destroyed or closed while a coroutine is suspended, so coroutines
 * that use members after a wait take a QPointer and a lifetime token beforehand and test them on
 * resuming.
 */
#include "providers/settings/skill_marketplace_screen_state.h"

#include "core/errors.h"
#include "core/json_object.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_skill_routes.h"
#include "services/skills/skill_marketplace_cache.h"
#include "services/skills/skill_marketplace_install.h"

#include <QtCore/QPointer>

#include <nlohmann/json.hpp>

namespace {

// A refresh nobody waits for; the refreshes report their own failures, so
// what reaches here is a fault worth printing.
QCoro::Task<void> marketplaceRunQuietly(QCoro::Task<void> task)
{
    try {
        // The task is a by-value parameter, so this coroutine's frame owns it until it finishes,
        // even when the caller drops the returned task instead of awaiting it.
        co_await std::move(task);
    } catch (const std::exception &) {
        printFailure(QStringLiteral("skill marketplace: "), std::current_exception());
    }
}

QCoro::Task<void> marketplaceSaveQuietly(QCoro::Task<void> save)
{
    // A cache that cannot be written only costs the next start its head start.
    try {
        co_await std::move(save);
    } catch (const std::exception &) {
        printFailure(QStringLiteral("skill marketplace cache: "), std::current_exception());
    }
}

} // namespace

// The built-in categories give the page something to choose from until applyDiscovery() replaces
// them. The parts hold references to the API, cache and installers, so those must outlive this
// object.
SkillMarketplaceScreenState::SkillMarketplaceScreenState(SkillMarketplaceParts parts, QObject *parent)
    : QObject(parent)
    , m_parts(std::move(parts))
    , m_categories(defaultSkillCategories())
{
}

SkillMarketplaceScreenState::~SkillMarketplaceScreenState() = default;

bool SkillMarketplaceScreenState::canInstallSkills() const
{
    // A blank account id means there is no account to ask for: refreshInstalled() and
    // refreshCreator() also return early on it, without a request.
    return !m_parts.api.accountCacheId().trimmed().isEmpty();
}

QList<SkillItem> SkillMarketplaceScreenState::desktopDiscoverySkills() const
{
    // The choice depends on the search text alone, so m_searchResults is shown as the last search
    // left it, even when it is empty.
    return isSearching() ? m_searchResults : mergeDiscoverySkills(m_recommended, m_newest);
}

void SkillMarketplaceScreenState::setError(std::exception_ptr failure)
{
    // Emits at once, unlike run() and createSkillWithAi(), which write m_error directly and let
    // one later changed() cover it together with their running state.
    m_error = cleanError(failure);
    Q_EMIT changed();
}

QCoro::Task<void> SkillMarketplaceScreenState::bootstrap()
{
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    // The callback is optional; without it the user's own endpoint counts as not selected.
    m_userEndpointSelected = m_parts.userEndpointSelected && m_parts.userEndpointSelected();
    m_skillsRunnable = !m_userEndpointSelected;
    Q_EMIT changed();
    // Read once, so that the installed and creator entries belong to the same account even if it
    // changes during the loads.
    const QString account = m_parts.api.accountCacheId();
    // The three entries load at once.
    QCoro::Task<std::optional<Json>> discoveryLoad = m_parts.cache.loadDiscovery(m_selectedCategory);
    QCoro::Task<std::optional<Json>> installedLoad = m_parts.cache.loadInstalled(account);
    QCoro::Task<std::optional<Json>> creatorLoad = m_parts.cache.loadCreator(account);
    const std::optional<Json> discovery = co_await std::move(discoveryLoad);
    const std::optional<Json> installed = co_await std::move(installedLoad);
    const std::optional<Json> creator = co_await std::move(creatorLoad);
    // One check after the last wait is enough, because no member is touched between the three.
    if (!self || !alive || m_closed)
        co_return;
    // The entries are applied in order inside one try, so the first that fails to parse also skips
    // those after it.
    try {
        if (discovery)
            applyDiscovery(*discovery);
        if (installed)
            applyInstalled(*installed);
        if (creator)
            applyCreator(*creator);
    } catch (const std::exception &) {
        // A stored answer that no longer reads is replaced by the refresh.
        printFailure(QStringLiteral("skill marketplace cache: "), std::current_exception());
    }
    // Neither refresh is awaited: both proceed side by side and bootstrap() ends without them.
    // Their errors stay hidden. Creator data is not requested here; opening its tab does that.
    marketplaceRunQuietly(refreshDiscovery(false));
    marketplaceRunQuietly(refreshInstalled(false));
}

void SkillMarketplaceScreenState::onTabChanged(int tab)
{
    // Selecting the current tab again neither emits nor requests anything.
    if (m_closed || tab == m_tab)
        return;
    m_tab = tab;
    Q_EMIT changed();
    if (tab == installedTab)
        marketplaceRunQuietly(refreshInstalled(false));
    else if (tab == creatorTab)
        marketplaceRunQuietly(refreshCreator(false));
}

void SkillMarketplaceScreenState::applyDiscovery(const Json &answer)
{
    // A null value that outlives the lambda's calls, so a missing key can be returned by reference
    // and reaches the parsers as null.
    const Json none;
    auto member = [&](std::string_view key) -> const Json & {
        const Json *value = json::member(answer, key);
        return value ? *value : none;
    };
    // The parsing is done before the first member is assigned. If a parser throws, the page keeps
    // its earlier lists and categories as a matching set.
    QList<SkillItem> recommended = parseSkillItems(member("recommended"));
    QList<SkillItem> trending = parseSkillItems(member("trending"));
    QList<SkillItem> newest = parseSkillItems(member("newest"));
    m_categories = parseSkillCategories(member("categories"));
    m_recommended = std::move(recommended);
    m_trending = std::move(trending);
    m_newest = std::move(newest);
    const Json &enabled = member("skills_enabled");
    // Only an explicit false turns skills off. A missing, null or non-boolean value falls back to
    // the endpoint choice, and true cannot override a selected user endpoint: with
    // m_userEndpointSelected set, the result is false in every case.
    m_skillsRunnable = enabled.is_boolean() && !enabled.get<bool>() ? false : !m_userEndpointSelected;
    m_error.clear();
    Q_EMIT changed();
}

void SkillMarketplaceScreenState::applyInstalled(const Json &answer)
{
    const Json *skills = json::member(answer, "skills");
    m_installed = parseSkillItems(skills ? *skills : Json());
    m_error.clear();
    Q_EMIT changed();
}

// Expects the creator skills answer with the finance answer stored under "finance", the shape that
// refreshCreator() builds and caches. Both halves are parsed before either is assigned, since
// CreatorFinance::fromDocument() can throw and would otherwise leave new skills beside old
// balances.
void SkillMarketplaceScreenState::applyCreator(const Json &document)
{
    const Json *skills = json::member(document, "skills");
    QList<SkillItem> owned = parseSkillItems(skills ? *skills : Json());
    CreatorFinance finance = CreatorFinance::fromDocument(document);
    m_creatorSkills = std::move(owned);
    m_finance = std::move(finance);
    m_error.clear();
    Q_EMIT changed();
}

QCoro::Task<void> SkillMarketplaceScreenState::refreshDiscovery(bool showErrors)
{
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    // Marks this call as the newest. If call 4 is still waiting when call 5 starts, the counter is
    // 5 when answer 4 arrives, so that answer goes to the cache but not onto the page.
    const quint64 generation = ++m_discoveryGeneration;
    // Category and query are copied because the user can change both during the requests; the
    // copies also key the cache entries.
    const QString category = m_selectedCategory;
    const QString query = m_searchText.trimmed();
    std::exception_ptr failure;
    try {
        const Json discovery = co_await api_routes::getSkillDiscovery(m_parts.api, category);
        if (!self || !alive || m_closed)
            co_return;
        if (generation == m_discoveryGeneration && category == m_selectedCategory)
            applyDiscovery(discovery);
        // A late answer for another category is still that category's
        // freshest copy.
        marketplaceSaveQuietly(m_parts.cache.saveDiscovery(discovery, category));
        // The search request follows the discovery request rather than running beside it, so a
        // failed discovery also skips the search.
        if (!query.isEmpty()) {
            const Json market = co_await api_routes::getSkillMarket(m_parts.api, category, query);
            // m_closed is not tested here, only before the results are shown: an answer that
            // arrives after the page closed is still worth caching.
            if (!self || !alive)
                co_return;
            // The text is compared again because setSearchText() does not raise the generation;
            // without this, results for "pdf" could appear under a query since changed to "excel".
            if (!m_closed && generation == m_discoveryGeneration && category == m_selectedCategory
                && m_searchText.trimmed() == query) {
                const Json *skills = json::member(market, "skills");
                m_searchResults = parseSkillItems(skills ? *skills : Json());
                Q_EMIT changed();
            }
            marketplaceSaveQuietly(m_parts.cache.saveSearch(query, category, market));
        }
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (failure && self && alive && showErrors && !m_closed)
        setError(failure);
}

QCoro::Task<void> SkillMarketplaceScreenState::refreshInstalled(bool showErrors)
{
    // One refresh at a time: a call made while another is running ends immediately and does not
    // wait for the first one.
    if (m_installedRefreshRunning || !canInstallSkills())
        co_return;
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    // Taken before the request, so the answer is stored under the account that asked for it, even
    // if the account changes meanwhile.
    const QString account = m_parts.api.accountCacheId();
    m_installedRefreshRunning = true;
    std::exception_ptr failure;
    try {
        const Json answer = co_await api_routes::getInstalledSkills(m_parts.api);
        if (!self || !alive)
            co_return;
        if (!m_closed)
            applyInstalled(answer);
        marketplaceSaveQuietly(m_parts.cache.saveInstalled(account, answer));
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (!self || !alive)
        co_return;
    // Reached after success and failure alike. The early returns above happen only when the object
    // is gone, so the flag cannot stay set on a living one.
    m_installedRefreshRunning = false;
    if (failure && showErrors && !m_closed)
        setError(failure);
}

// Merges two answers, skills and finance, into one document that is applied and cached as a unit.
// If either request fails, neither half is used and the earlier creator data stays.
QCoro::Task<void> SkillMarketplaceScreenState::refreshCreator(bool showErrors)
{
    if (m_creatorRefreshRunning || !canInstallSkills())
        co_return;
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    const QString account = m_parts.api.accountCacheId();
    m_creatorRefreshRunning = true;
    // canRequestPayout() is false while the flag is set, so the page has to hear of it now and
    // again when the flag clears.
    Q_EMIT changed();
    // Both requests run at once; each failure is caught so that neither task
    // is left running unobserved.
    QCoro::Task<Json> skillsCall = api_routes::getCreatorSkills(m_parts.api);
    QCoro::Task<Json> financeCall = api_routes::getCreatorFinance(m_parts.api);
    std::exception_ptr failure;
    Json document;
    Json finance;
    try {
        document = co_await std::move(skillsCall);
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    try {
        finance = co_await std::move(financeCall);
    } catch (const std::exception &) {
        // When both requests fail, the first failure caught, that of the skills request, is the
        // one reported.
        if (!failure)
            failure = std::current_exception();
    }
    if (!self || !alive)
        co_return;
    if (!failure) {
        // Assigning a string key on an array, string or number would throw in nlohmann::json, so
        // an answer that is not an object is replaced by an empty one that can take "finance".
        if (!document.is_object())
            document = Json::object();
        document["finance"] = finance;
        try {
            if (!m_closed)
                applyCreator(document);
            // Comes after applyCreator(), so while the page is open a document that does not parse
            // is never written to the cache.
            marketplaceSaveQuietly(m_parts.cache.saveCreator(account, document));
        } catch (const std::exception &) {
            failure = std::current_exception();
        }
    }
    m_creatorRefreshRunning = false;
    Q_EMIT changed();
    if (failure && showErrors && !m_closed)
        setError(failure);
}

// Fills the page from the cache only. A query loads the stored search for that query and category;
// a blank one loads the category's discovery entry. With nothing stored, what is shown stays as it
// is.
QCoro::Task<void> SkillMarketplaceScreenState::loadCachedDiscovery()
{
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    const QString query = m_searchText.trimmed();
    const QString category = m_selectedCategory;
    if (!query.isEmpty()) {
        const std::optional<Json> cached = co_await m_parts.cache.loadSearch(query, category);
        if (!self || !alive || m_closed || !cached)
            co_return;
        try {
            const Json *skills = json::member(*cached, "skills");
            m_searchResults = parseSkillItems(skills ? *skills : Json());
            Q_EMIT changed();
        } catch (const std::exception &) {
            printFailure(QStringLiteral("skill marketplace cache: "), std::current_exception());
        }
        co_return;
    }
    const std::optional<Json> cached = co_await m_parts.cache.loadDiscovery(category);
    if (!self || !alive || m_closed || !cached)
        co_return;
    try {
        applyDiscovery(*cached);
    } catch (const std::exception &) {
        printFailure(QStringLiteral("skill marketplace cache: "), std::current_exception());
    }
}

// Shows the cached answer first so the page responds without the network, then requests a fresh
// one. The user started this, so errors are shown, while an unreadable cache entry is only
// printed.
QCoro::Task<void> SkillMarketplaceScreenState::search()
{
    QPointer self(this);
    co_await loadCachedDiscovery();
    if (!self)
        co_return;
    co_await refreshDiscovery(true);
}

QCoro::Task<void> SkillMarketplaceScreenState::clearSearch()
{
    // With the text blank, search() takes the discovery path and refreshDiscovery() leaves out the
    // search request.
    m_searchText.clear();
    Q_EMIT changed();
    co_await search();
}

// Takes the category by value because the coroutine can outlive the caller's string. Choosing the
// current category again requests nothing.
QCoro::Task<void> SkillMarketplaceScreenState::selectCategory(QString category)
{
    if (category == m_selectedCategory)
        co_return;
    m_selectedCategory = category;
    Q_EMIT changed();
    co_await search();
}

QCoro::Task<void> SkillMarketplaceScreenState::refreshAfterChange()
{
    // Both tasks are created before the first co_await so that their requests overlap; creating
    // the second after awaiting the first would run them one after the other.
    QCoro::Task<void> discovery = refreshDiscovery(false);
    QCoro::Task<void> installed = refreshInstalled(false);
    co_await marketplaceRunQuietly(std::move(discovery));
    co_await marketplaceRunQuietly(std::move(installed));
}

QCoro::Task<void> SkillMarketplaceScreenState::refreshAfterAction()
{
    QCoro::Task<void> discovery = refreshDiscovery(false);
    QCoro::Task<void> installed = refreshInstalled(false);
    // Decided before the waits, so switching tabs during the refreshes does not change whether
    // creator data is fetched as well.
    const bool creator = m_tab == creatorTab;
    co_await marketplaceRunQuietly(std::move(discovery));
    co_await marketplaceRunQuietly(std::move(installed));
    if (creator)
        co_await marketplaceRunQuietly(refreshCreator(false));
}

// Runs one action for a skill id and ignores a second call for that id until the first is done;
// actions on other skills may overlap. The id stays busy through the refresh that follows, so
// isBusy() turns false only after the lists have had their chance to update.
QCoro::Task<void> SkillMarketplaceScreenState::run(QString skillId, SkillAction action)
{
    if (m_busy.contains(skillId))
        co_return;
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    m_busy.insert(skillId);
    m_error.clear();
    Q_EMIT changed();
    std::exception_ptr failure;
    try {
        // The action is a by-value parameter, so the function and the id it captured live in this
        // frame for the whole wait.
        co_await action();
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (!self || !alive)
        co_return;
    // A failure skips the refresh, since a successful refresh clears m_error and would wipe the
    // message at once.
    if (failure) {
        if (!m_closed)
            m_error = cleanError(failure);
    } else {
        co_await refreshAfterAction();
        if (!self || !alive)
            co_return;
    }
    if (!m_closed) {
        m_busy.remove(skillId);
        Q_EMIT changed();
    }
}

QCoro::Task<void> SkillMarketplaceScreenState::installSkill(SkillItem skill)
{
    SkillComponentInstallers *installers = &m_parts.installers;
    ApiService *api = &m_parts.api;
    const QString id = skill.id;
    const qint64 price = skill.priceMicro;
    // Captures service pointers and copies rather than this, so the request does not depend on
    // this object surviving.
    SkillAction action = [installers, api, id, price] {
        return installSkillWithComponent(*installers, *api, id, price);
    };
    co_await run(skill.id, std::move(action));
}

QCoro::Task<void> SkillMarketplaceScreenState::setSkillEnabled(SkillItem skill, bool enabled)
{
    // This check applies to switching on and off alone; installing, uninstalling and submitting go
    // ahead without it.
    if (!m_skillsRunnable)
        co_return;
    ApiService *api = &m_parts.api;
    const QString id = skill.id;
    SkillAction action = [api, id, enabled] { return api_routes::setSkillEnabled(*api, id, enabled); };
    co_await run(skill.id, std::move(action));
}

QCoro::Task<void> SkillMarketplaceScreenState::uninstallSkill(SkillItem skill)
{
    ApiService *api = &m_parts.api;
    const QString id = skill.id;
    SkillAction action = [api, id] { return api_routes::uninstallSkill(*api, id); };
    co_await run(skill.id, std::move(action));
}

QCoro::Task<void> SkillMarketplaceScreenState::submitSkill(SkillItem skill)
{
    ApiService *api = &m_parts.api;
    const QString id = skill.id;
    SkillAction action = [api, id] { return api_routes::submitSkill(*api, id); };
    co_await run(skill.id, std::move(action));
}

QCoro::Task<void> SkillMarketplaceScreenState::createSkillWithAi()
{
    if (m_aiCreationRunning || !m_skillsRunnable)
        co_return;
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    m_aiCreationRunning = true;
    m_error.clear();
    Q_EMIT changed();
    std::exception_ptr failure;
    // Kept apart from other failures because a malformed answer is shown with a "FormatException:
    // " prefix, whereas the rest pass through cleanError().
    QString formatFailure;
    try {
        const Json answer = co_await api_routes::createSkillCreationSession(m_parts.api);
        if (!self || !alive)
            co_return;
        const Json *session = json::member(answer, "session");
        // A missing session, one that is not an object and a blank id all end as an empty string,
        // so the single check below covers them.
        const QString id = session && session->is_object() ? json::text(*session, "id").trimmed() : QString();
        if (id.isEmpty())
            throw FormatError(QStringLiteral("创建会话结果无效"));
        if (!m_closed && m_parts.openSession)
            m_parts.openSession(id);
    } catch (const FormatError &error) {
        // The page may be gone by the time the answer failed: kept for later.
        formatFailure = QStringLiteral("FormatException: ") + error.message();
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (!self || !alive || m_closed)
        co_return;
    if (!formatFailure.isEmpty())
        m_error = formatFailure;
    else if (failure)
        m_error = cleanError(failure);
    m_aiCreationRunning = false;
    Q_EMIT changed();
}

QCoro::Task<bool> SkillMarketplaceScreenState::uploadSkill(SkillUploadForm form)
{
    // Parsed before the guard so that an unreadable price blocks the upload like a blank name or
    // content does. A price of "1.5" is sent as 1500000.
    const std::optional<qint64> price = parseSkillPriceMicro(form.price);
    if (m_uploading || form.name.trimmed().isEmpty() || form.content.trimmed().isEmpty() || !price)
        co_return false;
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    m_uploading = true;
    api_routes::SkillDraft draft;
    draft.name = form.name.trimmed();
    draft.summary = form.summary.trimmed();
    draft.category = form.category.trimmed();
    draft.sourceUrl = form.sourceUrl.trimmed();
    draft.licenseSpdx = form.licenseSpdx.trimmed();
    draft.licenseUrl = form.licenseUrl.trimmed();
    draft.attribution = form.attribution.trimmed();
    draft.content = form.content.trimmed();
    draft.triggerKeywords = splitTriggerKeywords(form.triggerKeywords);
    draft.priceMicro = *price;
    std::exception_ptr failure;
    try {
        co_await api_routes::createSkill(m_parts.api, std::move(draft));
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    if (!self || !alive)
        co_return false;
    m_uploading = false;
    if (failure) {
        if (!m_closed)
            setError(failure);
        co_return false;
    }
    // The draft is already stored, so the refreshes run quietly and the result stays true even if
    // they fail.
    QCoro::Task<void> discovery = refreshDiscovery(false);
    QCoro::Task<void> creator = refreshCreator(false);
    co_await marketplaceRunQuietly(std::move(discovery));
    co_await marketplaceRunQuietly(std::move(creator));
    co_return true;
}

QCoro::Task<void> SkillMarketplaceScreenState::updatePayoutAccount(QString provider, QString accountName,
                                                                   QString account)
{
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    Json details = Json::object();
    details["provider"] = json::fromString(provider.trimmed());
    details["account_name"] = json::fromString(accountName.trimmed());
    details["account"] = json::fromString(account.trimmed());
    try {
        co_await api_routes::updateCreatorPayoutAccount(m_parts.api, JsonObject(std::move(details)));
        if (!self || !alive)
            co_return;
        // refreshCreator() catches its own request failures and shows them itself; the handler
        // below is there for the update request.
        co_await refreshCreator(true);
    } catch (const std::exception &) {
        if (self && alive && !m_closed)
            setError(std::current_exception());
    }
}

QCoro::Task<void> SkillMarketplaceScreenState::requestPayout()
{
    QPointer self(this);
    const LifetimeToken alive = m_lifetime.token();
    try {
        // The amount comes from the last applied creator document and is read when the request is
        // made.
        co_await api_routes::createCreatorPayout(m_parts.api, m_finance.availableMicro);
        if (!self || !alive)
            co_return;
        // Balance and request statuses are fetched again rather than adjusted locally, so the page
        // shows what the service recorded.
        co_await refreshCreator(true);
    } catch (const std::exception &) {
        if (self && alive && !m_closed)
            setError(std::current_exception());
    }
}
