#include "platform/loopback_listener_owner.h"
#include "platform/posix/proc_net_tcp.h"

#include <QtCore/QFile>
#include <QtCore/QList>

#include <unistd.h>

namespace {

// The state column's value for a listening socket.
constexpr QByteArrayView kListenState = "0A";

bool isLoopbackAddress(QByteArrayView address)
{
    // The kernel prints the address as the in-memory words in hex; on the
    // little-endian machines this runs on, 127.0.0.1 reads 0100007F.
    static const QByteArray accepted[] = {
        QByteArrayLiteral("0100007F"),
        QByteArrayLiteral("00000000"),
        QByteArrayLiteral("00000000000000000000000000000000"),
        QByteArrayLiteral("0000000000000000FFFF00000100007F"),
    };
    for (const QByteArray &candidate : accepted) {
        if (address.compare(candidate, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArray readProcTable(const QString &path)
{
    QFile file(path);
    // The tables are virtual files without a size; read to the end.
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

} // namespace

std::optional<uint> loopbackListenerUid(const QByteArray &table, quint16 port)
{
    const QList<QByteArray> lines = table.split('\n');
    for (qsizetype index = 1; index < lines.size(); ++index) {
        const QList<QByteArray> fields = lines[index].simplified().split(' ');
        // sl, local address, remote address, state, queues, timer, retransmits, uid, ...
        if (fields.size() < 8 || fields[3] != kListenState)
            continue;
        const QByteArray &local = fields[1];
        const qsizetype colon = local.lastIndexOf(':');
        if (colon <= 0)
            continue;
        bool portOk = false;
        const uint localPort = local.mid(colon + 1).toUInt(&portOk, 16);
        if (!portOk || localPort != port || !isLoopbackAddress(QByteArrayView(local).first(colon)))
            continue;
        bool uidOk = false;
        const uint uid = fields[7].toUInt(&uidOk, 10);
        if (uidOk)
            return uid;
    }
    return std::nullopt;
}

bool loopbackListenerOwnedByCurrentUser(std::uint16_t port)
{
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const std::optional<uint> uid = loopbackListenerUid(readProcTable(QString::fromLatin1(path)), port);
        if (uid)
            return *uid == static_cast<uint>(::geteuid());
    }
    return false;
}
