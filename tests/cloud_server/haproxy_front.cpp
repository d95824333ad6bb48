/*
 * Rewrites the repository's deploy/haproxy.cfg for loopback and runs HAProxy on it for tests. The
 * constructor picks a free front port, writes the rewritten configuration into its temporary
 * directory, starts HAProxy in the foreground (-db) and polls /healthz through the front until it
 * answers. tell() then sends commands to the admin socket that the rewrite added.
 */
#include "cloud_server/haproxy_front.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <regex>
#include <stdexcept>
#include <thread>

#include "cloud_server/cloud_test_support.hpp"

namespace nimbrel::cloud::test {

namespace asio = boost::asio;

namespace {

// Binding port 0 lets the system choose a free port; the acceptor closes on return, leaving the
// port for HAProxy to bind.
std::uint16_t unusedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace

std::string loopbackHaproxyConfig(std::uint16_t front, std::uint16_t a, std::uint16_t b,
                                  const std::string& admin) {
  std::string text = nimbrel::test::readFile(std::string(NIMBREL_SOURCE_DIR) + "/deploy/haproxy.cfg");
  text = std::regex_replace(text, std::regex("bind [^\\n]*"), "bind 127.0.0.1:" + std::to_string(front));
  for (const auto& [name, port] : {std::pair{"a", a}, std::pair{"b", b}}) {
    text = std::regex_replace(text, std::regex(std::string("(\\n\\s+)server ") + name + " \\S+"),
                              std::string("$1server ") + name + " 127.0.0.1:" + std::to_string(port));
  }
  // Logs go to HAProxy's standard error, and an admin-level stats socket is added so tell() can
  // change server states.
  text = std::regex_replace(text, std::regex("log /dev/log local0"),
                            "log stderr local0\n    stats socket " + admin + " level admin");
  return text;
}

HaproxyFront::HaproxyFront(std::uint16_t a, std::uint16_t b) : port_(unusedPort()) {
  const std::string config = (dir_ / "haproxy.cfg").string();
  nimbrel::test::writeFile(config, loopbackHaproxyConfig(port_, a, b, (dir_ / "admin.sock").string()));
  process_ = std::make_unique<nimbrel::test::Process>("/usr/sbin/haproxy",
                                                      std::vector<std::string>{"-f", config, "-db"});
  // HAProxy binds a moment after it starts and says nothing on standard output when it has.
  for (int i = 0; i < 250; ++i) {
    try {
      if (http(port_, "GET", "/healthz").status == 200) return;
    } catch (const std::exception&) {
      // not listening yet
    }
    // If HAProxy has exited, stop waiting and throw with its error output.
    if (!process_->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("HAProxy did not come up: " + process_->errorOutput());
}

void HaproxyFront::tell(const std::string& command) const {
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  socket.connect((dir_ / "admin.sock").string());
  asio::write(socket, asio::buffer(command + "\n"));
  // Waiting for a reply, or for the socket to close, means HAProxy has taken the command before
  // tell() returns; the reply and any error are ignored.
  boost::system::error_code ignored;
  char answer[256];
  socket.read_some(asio::buffer(answer), ignored);
}

}  // namespace nimbrel::cloud::test
