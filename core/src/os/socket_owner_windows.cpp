// Windows: the IP Helper's connection tables with each row's owning process (one copy of a
// table per batch of queries, only of the tables the batch needs), and the process's image
// name through a handle that asks for no more than limited query rights, which any process of
// the same session grants.
#include "os/socket_owner.h"

// winsock2.h must come before windows.h, and iphlpapi.h after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <array>
#include <cstring>
#include <optional>

namespace clash::os {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// A table copy: sized by the first call, retried a few times as connections come and go.
std::vector<unsigned char> copyTable(bool tcp, ULONG family) {
    std::vector<unsigned char> buffer(16 * 1024);
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto size = static_cast<DWORD>(buffer.size());
        const DWORD rc =
            tcp ? GetExtendedTcpTable(buffer.data(), &size, FALSE, family,
                                      TCP_TABLE_OWNER_PID_CONNECTIONS, 0)
                : GetExtendedUdpTable(buffer.data(), &size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
        if (rc == NO_ERROR)
            return buffer;
        if (rc != ERROR_INSUFFICIENT_BUFFER)
            return {};
        buffer.resize(size + 4096);
    }
    return {};
}

std::uint16_t portOf(DWORD tablePort) {
    return ntohs(static_cast<u_short>(tablePort & 0xffff));
}

address v4Of(DWORD tableAddress) {
    address_v4::bytes_type b{};
    std::memcpy(b.data(), &tableAddress, b.size());
    return address_v4(b);
}

// IPv4-mapped rows of a dual-stack socket count as IPv4, as the queries are written.
address v6Of(const UCHAR (&tableAddress)[16]) {
    address_v6::bytes_type b{};
    std::memcpy(b.data(), tableAddress, b.size());
    const address_v6 v6(b);
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    return v6;
}

// Each kind of row's own ends, in the form the queries are written.
address localOf(const MIB_TCPROW_OWNER_PID& r) {
    return v4Of(r.dwLocalAddr);
}
address remoteOf(const MIB_TCPROW_OWNER_PID& r) {
    return v4Of(r.dwRemoteAddr);
}
address localOf(const MIB_TCP6ROW_OWNER_PID& r) {
    return v6Of(r.ucLocalAddr);
}
address remoteOf(const MIB_TCP6ROW_OWNER_PID& r) {
    return v6Of(r.ucRemoteAddr);
}
address localOf(const MIB_UDPROW_OWNER_PID& r) {
    return v4Of(r.dwLocalAddr);
}
address localOf(const MIB_UDP6ROW_OWNER_PID& r) {
    return v6Of(r.ucLocalAddr);
}

template <class Table>
std::uint32_t tcpOwner(const Table* t, const SocketQuery& q) {
    for (DWORD i = 0; t && i < t->dwNumEntries; ++i) {
        const auto& r = t->table[i];
        if (portOf(r.dwLocalPort) == q.localPort && portOf(r.dwRemotePort) == q.remotePort &&
            localOf(r) == q.localIp && remoteOf(r) == q.remoteIp)
            return r.dwOwningPid;
    }
    return 0;
}

// A UDP row has only the local end: the socket bound to the client's port, on its address or on
// every address.
template <class Table>
std::uint32_t udpOwner(const Table* t, const SocketQuery& q) {
    std::uint32_t wildcard = 0;
    for (DWORD i = 0; t && i < t->dwNumEntries; ++i) {
        const auto& r = t->table[i];
        if (portOf(r.dwLocalPort) != q.localPort)
            continue;
        const address a = localOf(r);
        if (a == q.localIp)
            return r.dwOwningPid;
        if (a.is_unspecified())
            wildcard = r.dwOwningPid;
    }
    return wildcard;
}

// The tables one batch reads, each copied the first time a query needs it. An IPv4 client may
// hold a dual-stack IPv6 socket: its rows are in the IPv6 tables.
class Tables {
public:
    std::uint32_t owner(const SocketQuery& q) {
        const bool v4 = q.localIp.is_v4();
        std::uint32_t pid = 0;
        if (q.network == Network::Tcp) {
            if (v4)
                pid = tcpOwner(view<MIB_TCPTABLE_OWNER_PID>(tcp4_, true, AF_INET), q);
            return pid ? pid : tcpOwner(view<MIB_TCP6TABLE_OWNER_PID>(tcp6_, true, AF_INET6), q);
        }
        if (v4)
            pid = udpOwner(view<MIB_UDPTABLE_OWNER_PID>(udp4_, false, AF_INET), q);
        return pid ? pid : udpOwner(view<MIB_UDP6TABLE_OWNER_PID>(udp6_, false, AF_INET6), q);
    }

private:
    template <class Table>
    static const Table* view(std::optional<std::vector<unsigned char>>& copy, bool tcp,
                             ULONG family) {
        if (!copy)
            copy = copyTable(tcp, family);
        if (copy->size() < sizeof(Table))
            return nullptr;
        return reinterpret_cast<const Table*>(copy->data());
    }

    std::optional<std::vector<unsigned char>> tcp4_, tcp6_, udp4_, udp6_;
};

std::string utf8(const wchar_t* text, int length) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    return out;
}

class WindowsSocketOwners final : public SocketOwners {
public:
    std::vector<std::uint32_t> owners(std::span<const SocketQuery> queries) override {
        Tables tables;
        std::vector<std::uint32_t> pids;
        pids.reserve(queries.size());
        for (const SocketQuery& q : queries)
            pids.push_back(q.localPort == 0 ? 0 : tables.owner(q));
        return pids;
    }

    ProcessInfo image(std::uint32_t pid) override {
        ProcessInfo info;
        if (pid == 0)
            return info;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (process == nullptr)
            return info;
        // Long paths are allowed up to 32767 characters.
        std::vector<wchar_t> path(MAX_PATH);
        for (;;) {
            auto size = static_cast<DWORD>(path.size());
            if (QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
                info.path = utf8(path.data(), static_cast<int>(size));
                break;
            }
            if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() >= 32768)
                break;
            path.resize(path.size() * 4);
        }
        CloseHandle(process);
        info.name = std::string(fileNameOf(info.path));
        return info;
    }
};

}  // namespace

std::unique_ptr<SocketOwners> makeSystemSocketOwners() {
    return std::make_unique<WindowsSocketOwners>();
}

}  // namespace clash::os
