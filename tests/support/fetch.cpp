/*
 * Fetches one page over a blocking socket and hands back its body only if the answer arrived
 * whole. FetchFromSubdomain just builds the Host value; FetchToEnd collects bytes until the peer
 * closes, has ParseAnswer split them, then checks status and length.
 */
#include "tests/support/fetch.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "tests/support/http_answer.hpp"

namespace tunnel::testsupport {
namespace asio = boost::asio;
using asio::ip::tcp;

std::optional<std::string> FetchToEnd(std::uint16_t port, const std::string& host,
                                      const std::string& path, std::string* error) {
  asio::io_context c;
  tcp::socket s(c);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) {
    *error = "connect: " + ec.message();
    return std::nullopt;
  }
  const std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  // A failed write leaves ec set, so the read loop is skipped and the error is reported as a read
  // after 0 bytes.
  asio::write(s, asio::buffer(req), ec);
  std::string got;
  std::vector<char> buf(1 << 16);
  while (!ec) got.append(buf.data(), s.read_some(asio::buffer(buf), ec));
  // The loop ends on an error in either case; only eof means an orderly close, so a reset fails
  // here.
  if (ec != asio::error::eof) {
    *error = "read: " + ec.message() + " after " + std::to_string(got.size()) + " bytes";
    return std::nullopt;
  }
  HttpAnswer a = ParseAnswer(got);
  if (a.status != 200) {
    *error = "answer: " + got.substr(0, 200);
    return std::nullopt;
  }
  // An absent header reads as "", which equals no number, so an answer without Content-Length is
  // refused too.
  if (a.Header("Content-Length") != std::to_string(a.body.size())) {
    *error = "body length does not match its header: " + a.head;
    return std::nullopt;
  }
  return a.body;
}

std::optional<std::string> FetchFromSubdomain(std::uint16_t port, const std::string& subdomain,
                                              const std::string& path, std::string* error) {
  return FetchToEnd(port, subdomain + ".localhost:" + std::to_string(port), path, error);
}

}  // namespace tunnel::testsupport
