// Bounds on what anonymous peers can hold: counts per key (a source address, an agent's
// subdomain) with a cap, the connections still in their opening phase, a rate-limited line per
// limit when it bites, and the accounting of the descriptors the server holds.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/base/address.hpp"
#include "internal/base/async/wake_list.hpp"
#include "internal/base/log.hpp"

namespace tunnel::server {

// The unit per-address limits count a source in (base::SourceKey): "127.0.0.2",
// "2001:db8:1:2::/64".
using base::SourceKey;

// How many units each key holds. A unit is a Slot: it goes back when the Slot is destroyed, so a
// connection's coroutine simply keeps its slots in its frame. Slots share the counts, so they
// may outlive the counter. Connections on any thread take and give back units at once.
class KeyedCounter {
  struct Counts {
    std::mutex mu;
    std::unordered_map<std::string, std::size_t> by_key;
    base::WakeList emptied;  // woken when a key gives back its last unit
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
  // Until key holds no unit (true) or the deadline comes (false); from any loop.
  boost::asio::awaitable<bool> WaitUntilEmpty(std::string key,
                                              std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// The descriptors the server's connections hold, counted as they are taken and given back, so
// that a pause near the open-files limit waits for one to come back instead of polling.
class DescriptorGauge {
  struct State {
    std::atomic<long> held{0};
    std::atomic<bool> armed{false};
    std::mutex mu;
    std::function<void()> wake;
  };

 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&& o) noexcept {
      if (this != &o) {
        Release();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Hold() { Release(); }
    void Release();

   private:
    friend class DescriptorGauge;
    std::shared_ptr<State> state_;
  };

  Hold Take();
  long Held() const { return state_->held.load(); }
  // wake runs once, on the thread that gives back the next descriptor. One given back while
  // this is being called may be missed: a waiter arms first, then reads Held() again.
  void OnNextRelease(std::function<void()> wake);

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Connections in their anonymous opening phase: a visitor's TLS handshake and request head, a
// connection on the agents' port before its WebSocket upgrade. Each holds a place from accept to
// the end of that phase, within a cap per source and in total. Beyond the cap per source the
// newcomer is refused; when the total is full it is not: the oldest place of the source holding
// the most is shed instead (its connection is cut), so that a few sources that open many slow
// connections cannot keep everyone else out, and the one holding most pays first.
class OpeningTable {
  // Used on the connection's loop only: the place's release clears live there.
  struct Cutter {
    bool live = true;
    bool shed = false;
    std::function<void()> cut;
  };
  struct Entry {
    std::uint64_t id;
    boost::asio::any_io_executor ex;
    std::shared_ptr<Cutter> cutter;
  };
  struct State {
    std::mutex mu;
    std::unordered_map<std::string, std::deque<Entry>> by_source;
    std::size_t total = 0;
    std::uint64_t next_id = 1;
  };

 public:
  class Place {
   public:
    Place() = default;
    Place(Place&&) noexcept = default;
    Place& operator=(Place&& o) noexcept {
      if (this != &o) {
        Release();
        state_ = std::move(o.state_);
        source_ = std::move(o.source_);
        id_ = o.id_;
        cutter_ = std::move(o.cutter_);
      }
      return *this;
    }
    ~Place() { Release(); }
    explicit operator bool() const { return state_ != nullptr; }
    // Leaves the table (a no-op once released). On the connection's loop.
    void Release();
    // Whether the connection was cut to make room for another.
    bool Shed() const { return cutter_ && cutter_->shed; }

   private:
    friend class OpeningTable;
    std::shared_ptr<State> state_;
    std::string source_;
    std::uint64_t id_ = 0;
    std::shared_ptr<Cutter> cutter_;
  };

  // 0: no cap in total. Set before the first Enter.
  void SetTotalCap(std::size_t total) { total_cap_ = total; }

  // A place for a connection from source, or an empty Place when source holds per_source
  // places already (0: no cap per source). cut ends the connection; it runs on ex, and only
  // while the place is still held there: a place is released on its connection's loop, so the
  // connection is then still open. shed counts the places shed to make room.
  // make_room: shed one place even when the table is not full (descriptors are running out).
  Place Enter(const std::string& source, std::size_t per_source, boost::asio::any_io_executor ex,
              std::function<void()> cut, std::size_t* shed = nullptr, bool make_room = false);
  std::size_t Count() const;
  std::size_t CountOf(const std::string& source) const;

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::size_t total_cap_ = 0;
};

// One rate-limited log line per kind of limit, so a flood against one limit neither fills the
// log nor hides that another one bites.
class LimitLog {
 public:
  // Per reason: burst lines at once, then per_second; the count left out is said with label.
  explicit LimitLog(std::string label = "Limit ", std::size_t burst = 3, std::size_t per_second = 1)
      : label_(std::move(label)), burst_(burst), per_second_(per_second) {}
  void Bit(const std::string& reason, std::string_view message) { Bit(reason, message, {}); }
  // The same for an event with fields of its own (base::LogEvent).
  void Bit(const std::string& reason, std::string_view message,
           std::span<const base::LogField> fields);

 private:
  std::string label_;
  std::size_t burst_, per_second_;
  std::mutex mu_;
  std::map<std::string, base::LogLimiter, std::less<>> limiters_;
};

// A visitor's socket takes at most this many bytes that are not yet on the wire (bytes in
// flight to a fast reader far away stay unlimited). Without the bound the kernel grows the send
// buffer of a visitor that never reads to megabytes, and forwarding keeps moving the stream's
// bytes into it and returning window to the agent: the agent's link fills with data nobody will
// read, and a thousand such visitors push the machine's TCP memory into pressure, where the
// kernel drops what the agents send on their control connections. With it, such a visitor
// holds its stream's receive window and little more.
inline constexpr int kVisitorUnsentBytes = 64 * 1024;

// What every accepted connection starts with, set once on the listening socket (Linux hands a
// listener's TCP options to the connections it accepts, which saves six system calls a
// connection): no delay for small writes; TCP keep-alive, so that a peer that vanished without
// a word (a lost route, a machine turned off) does not hold its connection for ever (probes
// after a minute of silence); and, where visitors connect, the bound on unsent bytes above.
void PrepareListener(boost::asio::ip::tcp::acceptor& acceptor, bool limit_unsent);

// The process's open-files limit (soft) and the descriptors open at this moment, read from
// /proc; -1 when unknown.
long OpenFileLimit();
long OpenDescriptors();

}  // namespace tunnel::server
