// The verification page: who may use it, the checks a post passes, and what a code typed there
// does.
#include <algorithm>
#include <optional>

#include "internal/base/log.hpp"
#include "internal/base/quote.hpp"
#include "internal/pairing/page_html.hpp"
#include "internal/pairing/pairing.hpp"
#include "internal/pairing/response.hpp"

namespace tunnel::pairing {
namespace http = boost::beast::http;

namespace {
// The most characters of a typed code that Details looks at and shows again.
constexpr std::size_t kMaxEchoed = 100;

// People type codes in any case, with the odd dash or space.
std::string NormalizeUserCode(std::string_view s) {
  // Letters are raised to upper case before the filter, which then drops everything else:
  // "bcdf-ghjk" becomes "BCDFGHJK". Input without letters gives an empty string, which is looked
  // up like any other.
  std::string out;
  for (char c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') out += c;
  }
  return out;
}

bool MayApprove(const Pairing::Arrival& a) {
  if (a.approve_remote) return true;
  boost::asio::ip::address peer = a.peer;
  // A socket that serves both IP versions reports a local IPv4 peer as ::ffff:127.0.0.1. The IPv6
  // loopback test matches ::1 alone, so the address is unwrapped first.
  if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
    peer = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6());
  }
  return peer.is_loopback();
}

// An address as a person reads it: an IPv4-mapped IPv6 one as the IPv4 address it maps.
std::string Shown(const std::string& text) {
  // With an error code the parser does not throw; text that is no address is returned unchanged.
  boost::system::error_code ec;
  const boost::asio::ip::address a = boost::asio::ip::make_address(text, ec);
  if (!ec && a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  return text;
}

constexpr char kOnlyHere[] =
    "devices can only be approved from the server's own machine (start it with "
    "-approve-remote true to allow others)";
}  // namespace

// Renders the entry form with a newly issued value, bound to the request's host but to no code.
// Error replies come through here as well, so the person can go on from the form they are shown.
Pairing::Response Pairing::Form(const Request& req, Status status, std::string_view message,
                                const std::string& typed) {
  std::string_view host(req[http::field::host].data(), req[http::field::host].size());
  std::string value;
  {
    // The lock covers just the issuing, not the rendering. Callers must have released mu_ before
    // they come here.
    std::lock_guard lock(mu_);
    value = forms_.Issue(host);
  }
  return HtmlReply(status, "Pair a device", EntryForm(message, typed, value), req.version());
}

Pairing::Response Pairing::StoreDown(const Request& req, const base::Error& err) {
  // The cause goes to the log, while the person sees a general message and a 503 with a fresh
  // form.
  base::Log("Pairing: the store of codes did not answer: " + err.Message());
  return Form(req, http::status::service_unavailable,
              "The server could not look up codes just now. Nothing was approved: try again in "
              "a moment.",
              "");
}

// The checks run from the cheapest to the most specific: may this peer approve, is the host ours,
// did the post come from this page, is its form value good. Only then is the store asked. Where a
// post is refused on the way, *refusal gets a short label for the caller.
boost::asio::awaitable<Pairing::Response> Pairing::Page(const Request& req, const Arrival& arrival,
                                                        bool post, std::string_view* refusal) {
  const std::string peer = arrival.peer.to_string();
  if (!MayApprove(arrival)) {
    // No form for those who may not approve: they would only use up form values.
    if (!post) {
      co_return HtmlReply(
          http::status::ok, "Pair a device",
          "<h1>Pair a device</h1>\n" + Notice(std::string("Sorry: ") + kOnlyHere + "."),
          req.version());
    }
    *refusal = "approval_remote";
    LogRefusal("Refused an approval from " + peer + ": not from this machine");
    co_return Reply(http::status::forbidden, "text/plain; charset=utf-8",
                    std::string(kOnlyHere) + "\n", req.version());
  }
  const OwnNames names{arrival.base_domain, &settings_.host_names};
  std::string_view host(req[http::field::host].data(), req[http::field::host].size());
  if (!post) {
    // The host is checked before a form is given out, because the form's value is bound to that
    // host.
    if (!IsOwnHost(host, names)) {
      co_return HtmlReply(http::status::forbidden, "Pair a device",
                          "<h1>Pair a device</h1>\n" + Notice(Explain(Forgery::kForeignHost)),
                          req.version());
    }
    co_return Form(req, http::status::ok, "", "");
  }
  // A refused post shows an empty form: refilling the code it carried would let another site
  // prepare the approval and leave only a click to a person who trusts this page.
  if (Forgery f = CheckPost(req, arrival.scheme, names); f != Forgery::kNone) {
    *refusal = Label(f);
    LogRefusal("Refused an approval from " + peer + ": " + std::string(Label(f)));
    // A foreign host gets a notice without a form, as on a GET; Form would issue a value for that
    // host.
    if (f == Forgery::kForeignHost) {
      co_return HtmlReply(
          http::status::forbidden, "Pair a device",
          "<h1>Pair a device</h1>\n" + Notice("Nothing was approved. " + std::string(Explain(f))),
          req.version());
    }
    co_return Form(
        req, http::status::forbidden,
        std::string(Explain(f)) +
            " Nothing was approved: if you mean to approve a device, type its code here.",
        "");
  }
  // The entry form's value (bound to nothing) asks for a code's details; only the value of a
  // details page, bound to the code it showed, decides, so no device is approved unseen.
  std::optional<std::string> subject;
  {
    // The lock ends with this block: Details and Decide wait on the store and take mu_ again
    // themselves.
    std::lock_guard lock(mu_);
    subject = forms_.Redeem(FormValue(req.body(), "form_token"), host);
  }
  const std::string decision = FormValue(req.body(), "decision");
  // The two must be both empty or both filled. An entry form's value has an empty subject, so
  // sending it with decision=approve compares true with false and is refused; so is a details
  // page's value sent without a decision.
  if (!subject || subject->empty() != decision.empty()) {
    *refusal = "approval_stale_form";
    LogRefusal("Refused an approval from " + peer + ": approval_stale_form");
    co_return Form(req, http::status::forbidden,
                   "This form has expired or was already used, or it was not this page's. Nothing "
                   "was approved: type the code again.",
                   "");
  }
  if (decision.empty()) co_return co_await Details(req, FormValue(req.body(), "user_code"));
  // The device comes from the redeemed value and not from a field of the post, so the decision
  // falls on the code that was shown.
  co_return co_await Decide(req, *subject, decision, peer, arrival);
}

// Looks the typed code up and, if it is still pending, shows who asked for it with a form to
// decide. Nothing in the store changes here.
boost::asio::awaitable<Pairing::Response> Pairing::Details(const Request& req, std::string typed) {
  // Cut before both the lookup and the echo, so a huge field is neither searched for nor sent
  // back.
  if (typed.size() > kMaxEchoed) typed.resize(kMaxEchoed);
  auto [found, err] = co_await store_->FindByUser(NormalizeUserCode(typed));
  if (err) co_return StoreDown(req, err);
  if (!found) {
    co_return Form(req, http::status::bad_request,
                   "Unknown or expired code. Check the code the agent printed.", typed);
  }
  const StoredCode& code = *found;
  switch (code.state) {
    // An approved code stays in the store until its device polls, so it can still be typed. There
    // is nothing left to decide, so the outcome is shown without a form.
    case State::kApproved:
      co_return HtmlReply(http::status::ok, "Device approved", ApprovedPage(), req.version());
    case State::kDenied:
      co_return Form(req, http::status::conflict,
                     "This code was denied. To pair that device after all, start its agent "
                     "again for a new code.",
                     "");
    case State::kPending: break;
  }
  std::string_view host(req[http::field::host].data(), req[http::field::host].size());
  const std::string address = Shown(code.peer);
  // asked_at may come from another node whose clock runs ahead. A code asked for 2 s in the future
  // gets the age zero and reads "just now".
  const auto age = std::max(std::chrono::system_clock::now() - code.asked_at,
                            std::chrono::system_clock::duration::zero());
  std::string value;
  {
    std::lock_guard lock(mu_);
    // Binding the value to the device key is what gives Redeem a subject that is not empty when
    // one of the buttons is pressed.
    value = forms_.Issue(host, code.device_key);
  }
  co_return HtmlReply(http::status::ok, "Pair a device",
                      DecisionForm({code.user_code, address, code.asked_at,
                                    std::chrono::duration_cast<Clock::duration>(age)},
                                   value),
                      req.version());
}

// Carries out a decision on the code with the key device. The store's answer, and not what this
// node remembers, determines which page is shown.
boost::asio::awaitable<Pairing::Response> Pairing::Decide(const Request& req,
                                                          const std::string& device,
                                                          std::string_view decision,
                                                          const std::string& by,
                                                          const Arrival& arrival) {
  const bool approve = decision == "approve";
  // Any other word is turned away before the store is touched, so it cannot count as a denial.
  if (!approve && decision != "deny") {
    co_return Form(req, http::status::bad_request,
                   "Choose Approve or Deny. Nothing was approved: type the code again.", "");
  }
  // A decision is final: a second one (from another tab or node, say) agrees with it or is
  // refused. The store settles which of two at once came first.
  auto [decided, err] = co_await store_->Decide(device, approve);
  if (err) co_return StoreDown(req, err);
  if (!decided.code) {
    co_return Form(req, http::status::bad_request,
                   "This code has expired, or its device has paired already. Nothing was "
                   "approved.",
                   "");
  }
  const StoredCode& code = *decided.code;
  const std::string address = Shown(code.peer);
  // True just for the decision that took effect, so a repeated denial is not logged twice. Learn
  // passes the state to this node's own table and does nothing if another node issued the code.
  if (decided.changed) {
    Learn(device, code.state);
    if (!approve) {
      base::Log("Pairing denied from " + by + " for the device that asked from " + address);
    }
  } else if ((code.state == State::kApproved) != approve) {
    // Reached when the earlier decision differs: for an approved code and a deny, true != false
    // gives the conflict. Approving it again compares equal and falls through to the success page.
    co_return Form(req, http::status::conflict,
                   code.state == State::kApproved
                       ? "This device was approved already: it can no longer be denied."
                       : "This device was denied already: it can no longer be approved.",
                   "");
  }
  if (approve) {
    // A caller that passes a place for it learns the approved device's key, on a repeated approval
    // too. The same pointer selects the page text that links to the device's requests.
    if (arrival.approved_device != nullptr) *arrival.approved_device = device;
    co_return HtmlReply(http::status::ok, "Device approved",
                        ApprovedPage(arrival.approved_device != nullptr), req.version());
  }
  co_return HtmlReply(http::status::ok, "Device denied", DeniedPage(address), req.version());
}

}  // namespace tunnel::pairing
