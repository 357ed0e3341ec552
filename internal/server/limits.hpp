// Bounds on what anonymous peers can hold: counts per key (a source address, an agent's
// subdomain) with a cap, a rate-limited line per limit when it bites, the accounting of the
// descriptors the server holds, and the parsing of the durations its flags take.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/base/log.hpp"

namespace tunnel::server {

// The source address of a connection without its port ("127.0.0.2"), IPv4-mapped IPv6 written
// as IPv4; "?" when the socket has none.
std::string AddressOf(boost::asio::ip::tcp::socket& socket);

// How many units each key holds. A unit is a Slot: it goes back when the Slot is destroyed, so a
// connection's coroutine simply keeps its slots in its frame. Slots share the counts, so they
// may outlive the counter. Connections on any thread take and give back units at once.
class KeyedCounter {
  struct Counts {
    std::mutex mu;
    std::unordered_map<std::string, std::size_t> by_key;
  };

 public:
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept = default;
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        Release();
        counts_ = std::move(o.counts_);
        key_ = std::move(o.key_);
      }
      return *this;
    }
    ~Slot() { Release(); }
    explicit operator bool() const { return counts_ != nullptr; }
    void Release();

   private:
    friend class KeyedCounter;
    std::shared_ptr<Counts> counts_;
    std::string key_;
  };

  // A unit for key, or an empty Slot when key already holds limit (a limit of 0: no limit).
  Slot TryTake(std::string_view key, std::size_t limit);
  std::size_t Count(std::string_view key) const;
  // Keys holding at least one unit.
  std::size_t Keys() const;

 private:
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// One rate-limited log line per kind of limit, so a flood against one limit neither fills the
// log nor hides that another one bites.
class LimitLog {
 public:
  void Bit(const std::string& reason, std::string_view message);

 private:
  std::mutex mu_;
  std::map<std::string, base::LogLimiter, std::less<>> limiters_;
};

// What an accepted connection holds while it lives, or why it is turned away (status != 0: the
// answer it gets once it can be answered, after a TLS handshake where there is one).
struct Admission {
  KeyedCounter::Slot socket;      // every accepted socket: the descriptors held
  KeyedCounter::Slot connection;  // agents' port: per source address; visitors: the total
  KeyedCounter::Slot head;        // visitors, while the request head is read: per address
  KeyedCounter::Slot head_total;  // and in total
  int status = 0;
  std::string refusal;  // the counted reason, a short snake_case word
  std::string reason_phrase;
  std::string body;

  bool Refused() const { return status != 0; }
  void ReleaseHead() {
    head.Release();
    head_total.Release();
  }
};

// TCP keep-alive, so that a peer that vanished without a word (a lost route, a machine turned
// off) does not hold its connection for ever: probes after a minute of silence.
void SetKeepAlive(boost::asio::ip::tcp::socket& socket);

// The process's open-files limit (soft) and the descriptors open at this moment, read from
// /proc; -1 when unknown.
long OpenFileLimit();
long OpenDescriptors();

// "15m", "10s", "1h30m", "250ms", or a number of seconds; nullopt when malformed.

}  // namespace tunnel::server
