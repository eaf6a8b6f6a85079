// A Windows program that proxies one connection through the core's mixed port, so that the
// core under Wine sees a client whose owner the IP Helper tables can name (a Linux program's
// sockets have no Windows process behind them).
//
//   orvane_wine_client <mixed port> <host:port>
//
// Sends CONNECT host:port to 127.0.0.1:<mixed port> and writes "status <code>" (or "status
// closed" when the core ends the connection without an answer); then holds the connection
// until its stdin is closed, writes "stopping" and exits 0. Exit code 2: wrong arguments;
// 3: no connection to the mixed port.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <string>

namespace {

std::string narrow(const wchar_t* text) {
    std::string out;
    for (; *text; ++text)
        out += static_cast<char>(*text);  // digits, dots and colons only
    return out;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3)
        return 2;
    const int port = std::stoi(narrow(argv[1]));
    const std::string target = narrow(argv[2]);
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
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    send(s, request.data(), static_cast<int>(request.size()), 0);
    std::string head;
    char c = 0;
    while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos &&
           recv(s, &c, 1, 0) == 1)
        head += c;
    // "HTTP/1.1 200 Connection established": the code is the second word.
    const auto space = head.find(' ');
    say(space == std::string::npos ? "status closed" : "status " + head.substr(space + 1, 3));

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
