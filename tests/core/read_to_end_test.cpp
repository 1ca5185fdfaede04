/*
 * Checks readToEnd against files on disk and against a device whose reads fail. The result is an
 * optional: a present value holds the bytes from the current position to the end, and may be
 * empty, while nullopt means that a read failed.
 */
#include "core/read_to_end.h"

#include "support/temp_dir.h"

#include <QtCore/QFile>
#include <QtCore/QIODevice>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// The pattern repeats every 251 bytes, so a 1024-byte block that is lost, doubled or swapped
// shifts it and shows up in the comparison.
QByteArray patterned(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(i % 251);
    return bytes;
}

// Serves its bytes in small pieces, then fails the read that follows.
class DeviceFailingAfterBytes : public QIODevice {
public:
    explicit DeviceFailingAfterBytes(QByteArray before)
        : m_before(std::move(before))
    {
        open(QIODevice::ReadOnly);
    }

    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (m_at == m_before.size())
            return -1;
        // At most 1000 bytes go out per call, so 150 * 1024 bytes take at least 154 good reads
        // before the failing one.
        const qint64 n = std::min({maxSize, qint64(1000), qint64(m_before.size() - m_at)});
        std::memcpy(data, m_before.constData() + m_at, size_t(n));
        m_at += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray m_before;
    qsizetype m_at = 0;
};

} // namespace

TEST(ReadToEndTest, ReadsTheRestOfAFile)
{
    TempDir dir;
    const QByteArray content = patterned(200 * 1024 + 7); // several read blocks
    // Starting at the end must give a present, empty array, not nullopt.
    for (const qint64 start : {qint64(0), qint64(10), qint64(content.size())}) {
        QFile file(dir.write(QStringLiteral("data.bin"), content));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        ASSERT_TRUE(file.seek(start));
        EXPECT_EQ(readToEnd(file), std::optional(content.mid(start))) << "from " << start;
    }
    QFile empty(dir.write(QStringLiteral("empty.bin"), {}));
    ASSERT_TRUE(empty.open(QIODevice::ReadOnly));
    EXPECT_EQ(readToEnd(empty), std::optional(QByteArray()));
}

TEST(ReadToEndTest, AFailedReadGivesNoneEvenAfterBytesArrived)
{
    for (const qsizetype before : {qsizetype(0), qsizetype(5), qsizetype(150 * 1024)}) {
        DeviceFailingAfterBytes device(patterned(before));
        EXPECT_EQ(readToEnd(device), std::nullopt) << "after " << before << " bytes";
    }
}
