/*
 * Checks how the thumbnail cache shares fetches, what it keeps and which entries it lets go first.
 * ScriptedImageLoads supplies loaders that count their fetches and then wait on a completer, so
 * the test decides when and how a fetch ends. Fetch counts, the order of the keys and the retained
 * bytes together show whether an answer came from the cache or from a new fetch.
 */
#include "providers/centre/desktop_attachment_image_cache.h"

#include "core/completer.h"
#include "support/event_loop.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace {

// Loaders whose answers the test gives, counting the fetches of each key.
struct ScriptedImageLoads {
    std::map<QString, int> fetches;
    std::map<QString, Completer<QByteArray>> pending;

    DesktopAttachmentImageCache::Loader loaderFor(const QString &key)
    {
        // The lambda only calls fetch, which takes the key by value, so the waiting coroutine owns
        // its key even if the loader is gone before the answer comes.
        return [this, key]() -> QCoro::Task<QByteArray> { return fetch(key); };
    }
    QCoro::Task<QByteArray> fetch(QString key)
    {
        ++fetches[key];
        // A new completer replaces the earlier one of the same key, so a repeated fetch waits for
        // its own answer. The local copy ties this fetch to its completer even if the map entry is
        // replaced later.
        const Completer<QByteArray> answer = pending[key] = Completer<QByteArray>();
        co_return co_await answer;
    }
    // Loads the key and answers it at once with `size` bytes.
    QByteArray loadNow(DesktopAttachmentImageCache &cache, const QString &key, qsizetype size = 10)
    {
        auto outcome = startTask(cache.load(key, loaderFor(key)));
        // This counts on load having called the loader by now. On a cache hit the completer found
        // is the old, already answered one, and size has no effect: a kept "png" stays 3 bytes.
        if (pending.count(key))
            pending[key].complete(QByteArray(size, 'x'));
        EXPECT_TRUE(waitUntil([&] { return outcome->done; }));
        return outcome->value ? *outcome->value : QByteArray();
    }
};

// For example, 2 gives "s1:f2:thumbnail:v1", so different numbers are different files of one
// session.
QString imageKey(int n)
{
    return attachmentThumbnailCacheKey(QStringLiteral("s1"), QStringLiteral("f%1").arg(n));
}

TEST(DesktopAttachmentImageCacheTest, CallersOfOneKeyShareOneFetch)
{
    DesktopAttachmentImageCache cache;
    ScriptedImageLoads loads;
    const QString key = attachmentThumbnailCacheKey(QStringLiteral("s1"), QStringLiteral("f1"));
    EXPECT_EQ(key, QStringLiteral("s1:f1:thumbnail:v1"));
    auto first = startTask(cache.load(key, loads.loaderFor(key)));
    auto second = startTask(cache.load(key, loads.loaderFor(key)));
    // One answer serves both callers. A second fetch would have replaced this completer and left
    // the first caller waiting.
    loads.pending[key].complete(QByteArray("png"));
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(*first->value, QByteArray("png"));
    EXPECT_EQ(*second->value, QByteArray("png"));
    EXPECT_EQ(loads.fetches[key], 1);
    EXPECT_EQ(loads.loadNow(cache, key), QByteArray("png")) << "kept: no new fetch";
    EXPECT_EQ(loads.fetches[key], 1);
    EXPECT_EQ(cache.retainedBytes(), 3);
}

TEST(DesktopAttachmentImageCacheTest, EvictsTheLeastRecentlyAskedForFirst)
{
    DesktopAttachmentImageCache cache;
    ScriptedImageLoads loads;
    // Fills the cache to its default limit of 24 entries with 10 bytes each.
    for (int n = 1; n <= 24; ++n)
        loads.loadNow(cache, imageKey(n));
    loads.loadNow(cache, imageKey(1));  // asked again: now the most recent
    loads.loadNow(cache, imageKey(25));
    EXPECT_FALSE(cache.keys().contains(imageKey(2))) << "the second went first";
    EXPECT_TRUE(cache.keys().contains(imageKey(1)));
    EXPECT_EQ(cache.keys().size(), 24);
    // The keys run from the least to the most recently asked for, so the newest is last.
    EXPECT_EQ(cache.keys().last(), imageKey(25));
    EXPECT_EQ(cache.retainedBytes(), 24 * 10);
    EXPECT_EQ(loads.fetches[imageKey(1)], 1);
    loads.loadNow(cache, imageKey(2));
    EXPECT_EQ(loads.fetches[imageKey(2)], 2) << "an evicted thumbnail is fetched again";
}

TEST(DesktopAttachmentImageCacheTest, KeepsWithinItsByteBudgetAndHandsOnAnImageTooLargeToKeep)
{
    DesktopAttachmentImageCache cache(24, 100);
    ScriptedImageLoads loads;
    loads.loadNow(cache, imageKey(1), 40);
    loads.loadNow(cache, imageKey(2), 40);
    loads.loadNow(cache, imageKey(3), 40);  // 120 > 100: the oldest goes
    EXPECT_EQ(cache.keys(), (QStringList{imageKey(2), imageKey(3)}));
    EXPECT_EQ(cache.retainedBytes(), 80);

    // At 150 bytes the image exceeds the whole budget of 100. The two kept images are not cleared
    // to make room for it, so the total stays at 80.
    const QByteArray huge = loads.loadNow(cache, imageKey(4), 150);
    EXPECT_EQ(huge.size(), 150) << "shown";
    EXPECT_FALSE(cache.keys().contains(imageKey(4))) << "but not kept";
    EXPECT_EQ(cache.retainedBytes(), 80);

    cache.invalidate(imageKey(2));
    EXPECT_EQ(cache.retainedBytes(), 40);
    // Dropping a key that is already gone must not subtract its 40 bytes again.
    cache.invalidate(imageKey(2));
    EXPECT_EQ(cache.retainedBytes(), 40);
}

TEST(DesktopAttachmentImageCacheTest, AFailedFetchReachesEveryWaiterAndIsNotRemembered)
{
    DesktopAttachmentImageCache cache;
    ScriptedImageLoads loads;
    const QString key = imageKey(1);
    auto first = startTask(cache.load(key, loads.loaderFor(key)));
    auto second = startTask(cache.load(key, loads.loaderFor(key)));
    loads.pending[key].completeError(std::runtime_error("HTTP 502"));
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    EXPECT_TRUE(first->error && second->error);
    EXPECT_TRUE(cache.keys().isEmpty());
    EXPECT_EQ(loads.loadNow(cache, key).size(), 10);
    // A remembered failure would have left the count at 1; the retry made a fetch of its own.
    EXPECT_EQ(loads.fetches[key], 2);
}

TEST(DesktopAttachmentImageCacheTest, APendingEntryEvictedMeanwhileStillAnswersButCountsNothing)
{
    DesktopAttachmentImageCache cache(1, 1000);
    ScriptedImageLoads loads;
    auto slow = startTask(cache.load(imageKey(1), loads.loaderFor(imageKey(1))));
    loads.loadNow(cache, imageKey(2));  // evicts the pending first
    loads.pending[imageKey(1)].complete(QByteArray(30, 'y'));
    ASSERT_TRUE(waitUntil([&] { return slow->done; }));
    EXPECT_EQ(slow->value->size(), 30);
    EXPECT_EQ(cache.keys(), QStringList{imageKey(2)});
    // The 30 late bytes are not added. Counting them would give 40, with no entry left whose
    // removal could take them off again.
    EXPECT_EQ(cache.retainedBytes(), 10);
}

} // namespace
