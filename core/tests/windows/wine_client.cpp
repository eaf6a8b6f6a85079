// A Windows program that proxies through the core's mixed port, so that the core under Wine
// sees a client whose owner the IP Helper tables can name (a Linux program's sockets have no
// Windows process behind them).
//
//   orvane_wine_client <mixed port> <host:port>        one TCP connection (HTTP CONNECT)
//   orvane_wine_client <mixed port> <ipv4:port> udp    one datagram (SOCKS5 UDP ASSOCIATE)
//
// TCP writes "status <code>" with the CONNECT answer's code ("status closed" when the core ends
// the connection without one); UDP sends "ping" to the echo at ipv4:port from a socket bound to
// every address and writes "status echo" when it comes back, "status none" when nothing does
// within 1.5 s. Either then holds its connection until its stdin is closed, writes "stopping"
// and exits 0. Exit code 2: wrong arguments; 3: no connection to the mixed port.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string narrow(const wchar_t* text) {
    std::string out;
    for (; *text; ++text)
        out += static_cast<char>(*text);  // digits, dots, colons and "udp" only
    return out;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool receiveExactly(SOCKET s, char* out, int n) {
    for (int got = 0; got < n;) {
        const int r = recv(s, out + got, n - got, 0);
        if (r <= 0)
            return false;
        got += r;
    }
    return true;
}

std::string connectThrough(SOCKET s, const std::string& target) {
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    send(s, request.data(), static_cast<int>(request.size()), 0);
    std::string head;
    char c = 0;
    while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos &&
           recv(s, &c, 1, 0) == 1)
        head += c;
    // "HTTP/1.1 200 Connection established": the code is the second word.
    const auto space = head.find(' ');
    return space == std::string::npos ? "closed" : head.substr(space + 1, 3);
}

// SOCKS5 without authentication, UDP ASSOCIATE, then one datagram through the relay.
std::string echoThrough(SOCKET control, const std::string& target) {
    const auto colon = target.rfind(':');
    in_addr echoIp{};
    inet_pton(AF_INET, target.substr(0, colon).c_str(), &echoIp);
    const auto echoPort = htons(static_cast<u_short>(std::stoi(target.substr(colon + 1))));
    const char greeting[] = {5, 1, 0};
    send(control, greeting, sizeof greeting, 0);
    char method[2];
    if (!receiveExactly(control, method, 2) || method[1] != 0)
        return "closed";
    const char associate[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
    send(control, associate, sizeof associate, 0);
    char reply[10];
    if (!receiveExactly(control, reply, 10) || reply[1] != 0 || reply[3] != 1)
        return "closed";
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    std::memcpy(&relay.sin_addr, reply + 4, 4);
    std::memcpy(&relay.sin_port, reply + 8, 2);

    SOCKET udp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof any);
    DWORD limit = 1500;
    setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    char datagram[14] = {0, 0, 0, 1};
    std::memcpy(datagram + 4, &echoIp, 4);
    std::memcpy(datagram + 8, &echoPort, 2);
    std::memcpy(datagram + 10, "ping", 4);
    sendto(udp, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
    char back[64];
    const int n = recv(udp, back, sizeof back, 0);
    // The socket stays open while the association is held, so the core can still find it.
    return n == 14 && std::memcmp(back + 10, "ping", 4) == 0 ? "echo" : "none";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3)
        return 2;
    const int port = std::stoi(narrow(argv[1]));
    const std::string target = narrow(argv[2]);
    const bool udp = argc > 3 && narrow(argv[3]) == "udp";
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return 3;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in core{};
    core.sin_family = AF_INET;
    core.sin_port = htons(static_cast<u_short>(port));
    core.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&core), sizeof core) != 0)
        return 3;
    say("status " + (udp ? echoThrough(s, target) : connectThrough(s, target)));

    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    char scratch[256];
    DWORD got = 0;
    while (ReadFile(in, scratch, sizeof scratch, &got, nullptr) && got > 0) {
    }
    say("stopping");
    closesocket(s);
    WSACleanup();
    return 0;
}
