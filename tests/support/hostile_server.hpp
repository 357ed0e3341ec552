// A tunnel server that misbehaves on purpose, for end-to-end tests of the agent: it accepts the
// agent's WebSocket upgrade at "/_control" (Beast's server stream, on its own thread) and then
// lets a test script the multiplexer conversation: send frames or raw bytes, stop reading to
// build back-pressure, and look at what the agent sent, frame by frame.
//
// The test talks to the most recent control connection; each reconnect of the agent opens a new
// one with fresh counters.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tunnel::testsupport {

namespace mux {
inline constexpr std::uint8_t kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3;
inline constexpr std::uint16_t kSyn = 1, kAck = 2, kFin = 4, kRst = 8;
inline constexpr std::uint32_t kInitialWindow = 262144;

// Appends one 12-byte frame header (big-endian) to out.
void AppendHeader(std::vector<std::uint8_t>& out, std::uint8_t type, std::uint16_t flags,
                  std::uint32_t id, std::uint32_t length);
// One Data frame with its payload.
void AppendData(std::vector<std::uint8_t>& out, std::uint32_t id, std::uint16_t flags,
                std::span<const std::uint8_t> payload);
// A WebSocket frame header as a server sends it (unmasked, FIN set) for a payload of `length`
// bytes, always in the 8-byte length form so that any value, legal or not, can be claimed.
std::vector<std::uint8_t> WsBinaryHeader(std::uint64_t length);
}  // namespace mux

class HostileServer {
 public:
  HostileServer();
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::uint16_t port() const;

  // Control connections upgraded so far, and waiting for the n-th.
  int Connections() const;
  bool WaitForConnections(int n, std::chrono::milliseconds timeout) const;
  // When the n-th connection (1-based) was upgraded, and when the agent ended it (nullopt while
  // it is open).
  std::optional<std::chrono::steady_clock::time_point> OpenedAt(int n) const;
  std::optional<std::chrono::steady_clock::time_point> EndedAt(int n) const;
  bool CurrentEnded() const;

  // Queues bytes for the current connection: as one binary message, or raw on the TCP socket
  // (for broken WebSocket framing). Written in order by one writer; never blocks the caller.
  void Send(std::vector<std::uint8_t> mux_bytes);
  void SendRaw(std::vector<std::uint8_t> bytes);
  // Bytes queued and not yet handed to the socket; waiting until that is 0.
  std::uint64_t Unsent() const;
  std::uint64_t Written() const;
  bool WaitSent(std::chrono::milliseconds timeout) const;
  // Sends payload on a stream as Data frames of at most `chunk` bytes, never beyond the window
  // the agent has granted (initial window plus its updates), waiting for credit as a real peer
  // would. raw: the frames go out as raw bytes (inside a WebSocket frame the test opened by
  // hand). False when the credit does not come in time or the connection ends.
  bool SendData(std::uint32_t id, std::span<const std::uint8_t> payload,
                std::chrono::milliseconds timeout, bool raw = false, std::size_t chunk = 16384);
  // Drops the current TCP connection abruptly.
  void Drop();

  // Stops or resumes reading the current (and later) connections; a server that does not read
  // makes the agent's writes pile up behind TCP flow control.
  void SetReading(bool on);
  // Whether the agent's keepalive pings are answered (while reading). On by default.
  void SetAnswerPings(bool on);

  // What the agent sent on the current connection.
  std::uint64_t Frames(std::uint8_t type) const;
  std::uint64_t FramesWithFlag(std::uint8_t type, std::uint16_t flag) const;
  std::uint64_t BytesReceived() const;
  // Streams the agent acknowledged, reset, or answered either way.
  std::size_t StreamsAcked() const;
  std::size_t StreamsReset() const;
  std::size_t StreamsAnswered() const;
  std::string StreamData(std::uint32_t id) const;
  bool StreamFinished(std::uint32_t id) const;   // FIN or RST seen
  std::uint64_t Credit(std::uint32_t id) const;  // initial window plus updates

  // Polls pred until it holds or the time is up.
  static bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tunnel::testsupport
