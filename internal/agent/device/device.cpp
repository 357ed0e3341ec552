/*
 * Runs the pairing conversation from the console side: one POST to the init endpoint, instructions
 * printed for the user, then a pause and a POST to the poll endpoint, repeated until the loop
 * returns. The address and user code pass through TerminalSafe before printing, while the device
 * code goes back to the server in the poll body. Deadlines use the steady clock and saturating
 * arithmetic, so huge numbers from the server cannot wrap them. Failures come back in the result
 * with an empty token.
 */
#include "internal/agent/device/device.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "internal/agent/device/http_client.hpp"
#include "internal/agent/device/json.hpp"
#include "internal/base/log.hpp"
#include "internal/base/quote.hpp"

namespace tunnel::agent::device {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

const std::string kRule(60, '-');

// count server seconds as a duration, saturating instead of wrapping for absurd values.
nanoseconds Seconds(std::int64_t count, nanoseconds second) {
  std::int64_t ns = 0;
  // Example: a count of 10^10 at 10^9 ns each is 10^19, beyond the 64-bit limit of about 9.22 *
  // 10^18, so the result is the maximum. Operands of opposite sign give the minimum.
  if (__builtin_mul_overflow(count, second.count(), &ns)) {
    ns = (count < 0) != (second.count() < 0) ? std::numeric_limits<std::int64_t>::min()
                                             : std::numeric_limits<std::int64_t>::max();
  }
  return nanoseconds(ns);
}

Clock::time_point AddSaturating(Clock::time_point t, nanoseconds d) {
  const auto since_epoch = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t sum = 0;
  // A sum overflows only when both operands have the same sign, so the sign of d alone tells which
  // end was passed.
  if (__builtin_add_overflow(since_epoch, d.count(), &sum)) {
    return d.count() > 0 ? Clock::time_point::max() : Clock::time_point::min();
  }
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(nanoseconds(sum)));
}

}  // namespace

std::string PairingBaseUrl(const std::string& target_server) {
  if (target_server.starts_with("ws://")) return "http://" + target_server.substr(5);
  if (target_server.starts_with("wss://")) return "https://" + target_server.substr(6);
  if (target_server.starts_with("http")) return target_server;
  return "https://" + target_server;
}

std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::Rune r = base::DecodeRune(text);
    // The decoded code point is tested, so a C1 control is caught in its two-byte UTF-8 form, and
    // a bare 0x9B byte is caught as invalid. Tab and newline are replaced too.
    if (!r.valid || r.cp < 0x20 || (r.cp >= 0x7F && r.cp <= 0x9F)) {
      base::AppendUtf8(out, 0xFFFD);
    } else {
      out.append(text.substr(0, r.len));
    }
    text.remove_prefix(r.len);
  }
  return out;
}

PairingResult StartPairing(const std::string& server_addr) {
  return StartPairing(server_addr, PairingOptions{});
}

PairingResult StartPairing(const std::string& server_addr, const PairingOptions& options) {
  auto print = [&](std::string_view text) {
    if (options.out) {
      options.out(text);
    } else {
      base::WriteAll(STDOUT_FILENO, text);
    }
  };
  auto fail = [](std::string message) {
    return PairingResult{"", base::Error(std::move(message))};
  };

  HttpClient client;

  const std::string init_url = server_addr + "/api/auth/device/init";
  HttpResult resp = client.PostJson(init_url, "", AddSaturating(Clock::now(), options.init_limit),
                                    [](long status) { return status == 200; });
  if (!resp.response) {
    return {"", base::Error::Wrap("failed to init pairing", resp.err)};
  }
  if (resp.response->status != 200) {
    return fail("server returned " + std::to_string(resp.response->status) +
                " during pairing init");
  }
  DeviceInitResponse init_data;
  base::Error decode_err = DecodeInitResponse(resp.response->body, init_data);
  // A body cut short before its first value ended says more than the decoder's "unexpected EOF".
  if (resp.response->body_err && (base::Is(decode_err, base::Errc::kEof) ||
                                  base::Is(decode_err, base::Errc::kUnexpectedEof))) {
    decode_err = resp.response->body_err;
  }
  if (decode_err) return {"", base::Error::Wrap("failed to decode pairing response", decode_err)};

  print("\n" + kRule + "\nDevice Pairing Required\n\n");
  print("1. Go to: " + TerminalSafe(init_data.verification_uri) + "\n");
  print("2. Enter this code: " + TerminalSafe(init_data.user_code) + "\n");
  print(kRule + "\n\n");

  const std::string poll_url = server_addr + "/api/auth/device/poll";
  // Zero means the server left the pace to us; a negative pause would poll in a tight loop, so
  // it gets the same default.
  const std::int64_t interval_s =
      init_data.interval > 0 ? init_data.interval : options.default_interval;
  const nanoseconds interval = Seconds(interval_s, options.second);
  // The lifetime starts once the instructions are printed. A zero or negative expires_in puts the
  // deadline at or before now, so the loop gives up before its first poll.
  const Clock::time_point deadline =
      AddSaturating(Clock::now(), Seconds(init_data.expires_in, options.second));
  const std::string poll_body = EncodePollBody(init_data.device_code);

  for (;;) {
    if (Clock::now() >= deadline) return fail("pairing timed out");
    std::this_thread::sleep_for(interval);

    // The pause can run past the deadline, so the later of the two times is the base: a poll begun
    // late still gets the full poll_grace, not a limit already behind it.
    const Clock::time_point limit =
        AddSaturating(std::max(deadline, Clock::now()), options.poll_grace);
    HttpResult poll_resp = client.PostJson(poll_url, poll_body, limit, [](long) { return true; });
    if (!poll_resp.response) {
      print(".");
      continue;
    }
    DevicePollResponse poll_data;
    // The HTTP status is not looked at: a 400 that carries a pending or expired reply is decoded
    // just like a 200.
    const bool decoded = !DecodePollResponse(poll_resp.response->body, poll_data);
    poll_resp = {};
    if (!decoded) continue;
    if (poll_data.status == "approved" && !poll_data.token.empty()) {
      print("\n\u2705 Device Successfully Paired!\n");
      return {std::move(poll_data.token), {}};
    }
    if (poll_data.error == "expired_token") return fail("code expired");
  }
}

}  // namespace tunnel::agent::device
