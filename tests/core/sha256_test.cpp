/*
 * Feeds fixed inputs to the SHA-256 helpers and compares the hex digests, then checks that a
 * failed device read is reported. The one-shot functions and the incremental Sha256 object must
 * agree for the same bytes.
 */
#include "core/sha256.h"

#include <QtCore/QBuffer>
#include <QtCore/QIODevice>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

struct DigestCase {
    const char *name;
    QByteArray input;
    const char *hex;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name in place of its raw
// bytes.
void PrintTo(const DigestCase &c, std::ostream *os)
{
    *os << c.name;
}

class Sha256Digest : public ::testing::TestWithParam<DigestCase> {};

// The published test vectors, computed every way the helper offers: at once,
// fed in uneven pieces, and read from a device.
TEST_P(Sha256Digest, MatchesThePublishedVectorsWhicheverWayTheBytesArrive)
{
    const DigestCase &c = GetParam();
    const QString expected = QString::fromLatin1(c.hex);
    EXPECT_EQ(sha256Hex(c.input), expected);
    EXPECT_EQ(QString::fromLatin1(sha256(c.input).toHex()), expected);

    Sha256 pieces;
    // Steps of 7 do not divide SHA-256's 64-byte block, so pieces of the long input straddle block
    // edges. For the empty input the loop adds nothing, and hexResult() must still be right.
    for (qsizetype at = 0; at < c.input.size(); at += 7)
        pieces.addData(QByteArrayView(c.input).sliced(at, std::min<qsizetype>(7, c.input.size() - at)));
    EXPECT_EQ(pieces.hexResult(), expected);

    QBuffer device;
    device.setData(c.input);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    Sha256 read;
    EXPECT_TRUE(read.addData(device));
    EXPECT_EQ(read.hexResult(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Sha256Digest,
    ::testing::Values(
        DigestCase{"empty", QByteArray(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"abc", QByteArray("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"two blocks", QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        DigestCase{"a million a", QByteArray(1000000, 'a'),
                   "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}));

// A device whose reads fail before its end.
class FailingDevice : public QIODevice {
public:
    // The base class would report the end here, as no bytes are available, and a loop that tests
    // atEnd() first could stop before it met the failing read.
    bool atEnd() const override { return false; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64) override { return -1; }
};

TEST(Sha256Test, ReadingADeviceThatFailsIsReported)
{
    FailingDevice device;
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    Sha256 hash;
    EXPECT_FALSE(hash.addData(device));
}

} // namespace
