#include "platform/loopback_listener_owner.h"

#include <windows.h>
#include <iphlpapi.h>

#include <vector>

namespace {

// IPv4's address family, without the socket headers (which must come before
// windows.h in every file they share a unit with).
constexpr ULONG kAddressFamilyIpv4 = 2;
// 127.0.0.1 as the table stores it: network byte order read as a
// little-endian word.
constexpr DWORD kLoopbackAddress = 0x0100007F;

unsigned short portFromNetworkOrder(DWORD value)
{
    return static_cast<unsigned short>(((value & 0xFF) << 8) | ((value >> 8) & 0xFF));
}

// The user SID of a process's token, copied into the buffer; null when the
// process cannot be opened or asked.
PSID processUserSid(HANDLE process, std::vector<unsigned char> &buffer)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return nullptr;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    PSID sid = nullptr;
    if (size > 0) {
        buffer.resize(size);
        if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
            sid = reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid;
    }
    CloseHandle(token);
    return sid;
}

// The process listening on the port for loopback connections, or 0.
DWORD listenerProcessId(unsigned short port)
{
    ULONG size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, kAddressFamilyIpv4, TCP_TABLE_OWNER_PID_LISTENER, 0);
    std::vector<unsigned char> buffer(size);
    if (size == 0
        || GetExtendedTcpTable(buffer.data(), &size, FALSE, kAddressFamilyIpv4, TCP_TABLE_OWNER_PID_LISTENER, 0) != NO_ERROR)
        return 0;
    const auto *table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(buffer.data());
    for (DWORD index = 0; index < table->dwNumEntries; ++index) {
        const MIB_TCPROW_OWNER_PID &row = table->table[index];
        if (portFromNetworkOrder(row.dwLocalPort) != port)
            continue;
        if (row.dwLocalAddr == kLoopbackAddress || row.dwLocalAddr == 0)
            return row.dwOwningPid;
    }
    return 0;
}

} // namespace

bool loopbackListenerOwnedByCurrentUser(std::uint16_t port)
{
    const DWORD pid = listenerProcessId(port);
    if (pid == 0)
        return false;
    HANDLE listener = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // Another user's process cannot even be opened for its token.
    if (!listener)
        return false;
    std::vector<unsigned char> listenerBuffer;
    std::vector<unsigned char> ownBuffer;
    const PSID listenerSid = processUserSid(listener, listenerBuffer);
    const PSID ownSid = processUserSid(GetCurrentProcess(), ownBuffer);
    CloseHandle(listener);
    return listenerSid && ownSid && EqualSid(listenerSid, ownSid);
}
