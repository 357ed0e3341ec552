// What loadgen's parts share: the socket helpers every mode uses, the clients' connection (plain
// or TLS) with the reading of HTTP answers, and the entry point of each mode, which main picks.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace loadgen {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 1 << 20;
// The bytes every body is cut from, service and uploads alike: filled once by main, never
// written again, so no body costs a copy.
extern char g_fill[kChunk];

// Prints what failed with errno's text and exits with status 1.
[[noreturn]] void Die(const std::string& what);
double Seconds(Clock::time_point a, Clock::time_point b);
void NoDelay(int fd);
// A blocking connection to 127.0.0.1:port with TCP_NODELAY; dies if it cannot connect.
int Connect(int port);
void WriteAll(int fd, const char* p, std::size_t n);
// Whether needle occurs in head, ASCII case ignored.
bool HasTokenCI(std::string_view head, std::string_view needle);

// ---------------------------------------------------------------------------------------------
// The service (service.cpp).

int Serve();

// ---------------------------------------------------------------------------------------------
// The clients' connection (link.cpp). With LOADGEN_TLS=1 they speak HTTPS (the server is checked
// against the default trust store, which SSL_CERT_FILE can point at a test authority, with the
// Host as the name).

extern SSL_CTX* g_tls;  // set by main when the clients speak HTTPS

struct Link {
  int fd = -1;
  SSL* ssl = nullptr;
};

[[noreturn]] void DieTls(const std::string& what);
Link Open(int port, const std::string& host);
ssize_t Read(Link& l, char* p, std::size_t n);
void WriteAll(Link& l, const char* p, std::size_t n);
void ShutWrite(Link& l);
void Close(Link& l);
std::size_t ReadHead(Link& l, std::string& head);
void CheckOk(const std::string& head);
uint64_t ContentLength(const std::string& head);
void ReadBody(Link& l, uint64_t got, uint64_t want);

// ---------------------------------------------------------------------------------------------
// The load clients (clients.cpp); each returns the program's exit status.

int Down(int port, const std::string& host, double secs);
int Up(int port, const std::string& host, double secs);
int FirstByte(int port, const std::string& host, int count);
int Idle(int port, const std::string& host, int n);

}  // namespace loadgen
