// The partner's side of the end-to-end namespace test, run inside one of the
// namespaces with `ip netns exec`:
//
//   portmap_peer dial ADDRESS PORT WITHIN_MS refused|connected
//       Calls ADDRESS:PORT again and again until a call ends as wanted or
//       WITHIN_MS has passed. A call that connects is closed at once.
//   portmap_peer converse ADDRESS PORT WITHIN_MS OWN_NAME EXPECTED_NAME
//       Calls until a call connects (a refused call is tried again: the
//       router may not forward yet), reads the program's first message, which
//       must be exactly its MyNick with EXPECTED_NAME, answers with its own
//       MyNick and prints "greeted". Then holds the connection until its
//       standard input ends, and closes it.
//   portmap_peer listen ADDRESS PORT
//       Plays a computer of the LAN that listens where the program would:
//       prints "listening", takes every call until standard input ends and
//       prints how many arrived.
//
// Exit status 0 when the wanted thing happened, 1 otherwise, 2 on bad usage.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;

constexpr int kCallMs = 1500; // one call's wait for an answer
constexpr int kRetryMs = 200; // pause between calls
constexpr int kGreetingMs = 8000;
constexpr int kHoldMs = 60000; // the longest a connection or listener is kept
constexpr size_t kMaxGreeting = 4096;

// The frame's markers in the wire's one-byte encoding.
const std::string kStart = "\xA9\xA9\xA9";
const std::string kMid = "\x99\x99\x99";
const std::string kEnd = "\xAE\xAE\xAE\x13"; // the last byte is DC3

std::string MyNick(const std::string& name) {
    return kStart + "MyNick" + kMid + name + kEnd;
}

std::string Printable(const std::string& bytes) {
    std::string out;
    char hex[8];
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool ParseAddress(const char* address, const char* port, sockaddr_in* to) {
    char* end = nullptr;
    const long p = std::strtol(port, &end, 10);
    if (!end || *end || p < 1 || p > 65535)
        return false;
    *to = {};
    to->sin_family = AF_INET;
    to->sin_port = htons(static_cast<uint16_t>(p));
    return inet_pton(AF_INET, address, &to->sin_addr) == 1;
}

enum class Call { Connected, Refused, TimedOut, Failed };

const char* CallName(Call c) {
    switch (c) {
    case Call::Connected:
        return "connected";
    case Call::Refused:
        return "refused";
    case Call::TimedOut:
        return "timed out";
    case Call::Failed:
        return "failed";
    }
    return "?";
}

// One call; on Connected *socketOut holds the connection.
Call CallOnce(const sockaddr_in& to, int* socketOut, std::string* detail) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *detail = std::string("socket: ") + std::strerror(errno);
        return Call::Failed;
    }
    int error = 0;
    if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            if (poll(&p, 1, kCallMs) == 0) {
                close(s);
                return Call::TimedOut;
            }
            socklen_t length = sizeof error;
            getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
        }
    }
    if (error == 0) {
        *socketOut = s;
        return Call::Connected;
    }
    close(s);
    if (error == ECONNREFUSED)
        return Call::Refused;
    *detail = std::strerror(error);
    return Call::Failed;
}

int Dial(const sockaddr_in& to, int withinMs, Call wanted) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(withinMs);
    Call last = Call::Failed;
    int calls = 0;
    for (;;) {
        int s = -1;
        std::string detail;
        const Call c = CallOnce(to, &s, &detail);
        ++calls;
        if (s >= 0)
            close(s);
        if (c != last || !detail.empty())
            std::printf("call %d: %s %s\n", calls, CallName(c), detail.c_str());
        last = c;
        if (c == wanted)
            return 0;
        if (MsLeft(deadline) == 0) {
            std::printf("no call was %s within %d ms (%d calls, the last %s)\n", CallName(wanted), withinMs,
                        calls, CallName(c));
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    }
}

// Waits until standard input ends or `ms` passes; reports what `watched`
// does meanwhile (when it is a connection).
void HoldUntilStdinEnds(int watched, const char* what) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kHoldMs);
    bool watching = watched >= 0;
    char buffer[4096];
    while (MsLeft(deadline) > 0) {
        pollfd p[2] = {{0, POLLIN, 0}, {watching ? watched : -1, POLLIN, 0}};
        if (poll(p, 2, MsLeft(deadline)) < 0 && errno != EINTR)
            break;
        if (p[0].revents) {
            if (read(0, buffer, sizeof buffer) <= 0)
                return;
        }
        if (watching && p[1].revents) {
            const ssize_t n = recv(watched, buffer, sizeof buffer, 0);
            if (n <= 0) {
                std::printf("%s: the other side closed the connection\n", what);
                std::fflush(stdout);
                watching = false;
            }
        }
    }
    std::printf("%s: held for %d ms without being told to stop\n", what, kHoldMs);
}

int Converse(const sockaddr_in& to, int withinMs, const std::string& ownName,
             const std::string& expectedName) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(withinMs);
    int s = -1;
    int calls = 0;
    Call last = Call::Failed;
    for (;;) {
        std::string detail;
        last = CallOnce(to, &s, &detail);
        ++calls;
        if (last == Call::Connected)
            break;
        if (last == Call::Failed || MsLeft(deadline) == 0) {
            std::printf("no connection after %d calls, the last %s %s\n", calls, CallName(last),
                        detail.c_str());
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
    }
    std::printf("connected after %d calls\n", calls);
    std::fflush(stdout);

    std::string got;
    const auto greetingDeadline = Clock::now() + std::chrono::milliseconds(kGreetingMs);
    while (got.find(kEnd) == std::string::npos && got.size() < kMaxGreeting && MsLeft(greetingDeadline) > 0) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, MsLeft(greetingDeadline)) <= 0)
            continue;
        char buffer[512];
        const ssize_t n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    const size_t end = got.find(kEnd);
    const std::string first = end == std::string::npos ? got : got.substr(0, end + kEnd.size());
    const std::string expected = MyNick(expectedName);
    if (first != expected) {
        std::printf("the program's first message is '%s', not '%s'\n", Printable(first).c_str(),
                    Printable(expected).c_str());
        close(s);
        return 1;
    }
    std::printf("received %s\n", Printable(first).c_str());
    const std::string answer = MyNick(ownName);
    if (send(s, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
        std::printf("could not send MyNick: %s\n", std::strerror(errno));
        close(s);
        return 1;
    }
    std::printf("greeted\n");
    std::fflush(stdout);
    HoldUntilStdinEnds(s, "conversation");
    close(s);
    return 0;
}

int Listen(const sockaddr_in& at) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (s < 0 || setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(s, 16) != 0) {
        std::printf("cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    int calls = 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kHoldMs);
    char buffer[256];
    while (MsLeft(deadline) > 0) {
        pollfd p[2] = {{0, POLLIN, 0}, {s, POLLIN, 0}};
        if (poll(p, 2, MsLeft(deadline)) < 0 && errno != EINTR)
            break;
        if (p[1].revents) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const int c = accept(s, reinterpret_cast<sockaddr*>(&from), &length);
            if (c >= 0) {
                char text[INET_ADDRSTRLEN] = "?";
                inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                std::printf("a call from %s reached this listener\n", text);
                std::fflush(stdout);
                ++calls;
                close(c);
            }
        }
        if (p[0].revents && read(0, buffer, sizeof buffer) <= 0)
            break;
    }
    close(s);
    std::printf("%d calls reached this listener\n", calls);
    return 0;
}

int Usage() {
    std::fprintf(stderr, "usage: portmap_peer dial ADDRESS PORT WITHIN_MS refused|connected\n"
                         "       portmap_peer converse ADDRESS PORT WITHIN_MS OWN_NAME EXPECTED_NAME\n"
                         "       portmap_peer listen ADDRESS PORT\n");
    return 2;
}

int Milliseconds(const char* text) {
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    return end && !*end && ms > 0 && ms <= 600000 ? static_cast<int>(ms) : -1;
}
} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 4)
        return Usage();
    const std::string mode = argv[1];
    sockaddr_in address{};
    if (!ParseAddress(argv[2], argv[3], &address)) {
        std::fprintf(stderr, "not an IPv4 address and port: %s %s\n", argv[2], argv[3]);
        return 2;
    }
    if (mode == "dial" && argc == 6) {
        const int ms = Milliseconds(argv[4]);
        const std::string wanted = argv[5];
        if (ms < 0 || (wanted != "refused" && wanted != "connected"))
            return Usage();
        return Dial(address, ms, wanted == "refused" ? Call::Refused : Call::Connected);
    }
    if (mode == "converse" && argc == 7) {
        const int ms = Milliseconds(argv[4]);
        if (ms < 0)
            return Usage();
        return Converse(address, ms, argv[5], argv[6]);
    }
    if (mode == "listen" && argc == 4)
        return Listen(address);
    return Usage();
}
