// The relay's session pumps against sockets in memory that fail at the N-th operation: N runs
// upwards from 1 until a session passes clean, so that every point where a read or a write can
// fail is met once. Whatever fails, nothing is lost or reordered on the way, both sides are
// closed with the code the relay owes them, and the session gives back everything it held.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud_server/relay.hpp"
#include "support/log_capture.hpp"

namespace nimbrel::cloud {
namespace {

struct Message {
  bool text = false;
  std::string bytes;
  bool operator==(const Message&) const = default;
};

// The operations of one session's sockets, counted together; the `failAt`-th fails.
struct FailCounter {
  int failAt = 0;
  int operations = 0;
  bool fired = false;
  bool failNow() {
    if (++operations != failAt) return false;
    fired = true;
    return true;
  }
};

struct Close {
  std::uint16_t code = 0;
  std::string reason;
  bool operator==(const Close&) const = default;
};

// A peer of the relay: sends its script, then, once it has received `closeAfter` messages,
// closes with `farewell`. Until the relay closes it, a read waits for what would let it go on.
class FakeSocket final : public RelaySocket {
 public:
  struct Script {
    std::vector<Message> send;
    std::optional<std::size_t> closeAfter;  // nothing: never closes by itself
    Close farewell;
  };

  FakeSocket(asio::any_io_executor executor, std::string peer, Script script, FailCounter* counter)
      : wake_(executor), peer_(std::move(peer)), script_(std::move(script)), counter_(counter) {}

  asio::awaitable<Received> read(boost::beast::flat_buffer& into) override {
    Received received;
    if (counter_ && counter_->failNow()) broken_ = true;
    for (;;) {
      if (broken_) {
        received.end = ConnectionEnd{0, "injected failure"};
        co_return received;
      }
      if (!closes_.empty()) {
        // The peer answers the relay's close frame with its own.
        received.end = ConnectionEnd{closes_.front().code, closes_.front().reason};
        co_return received;
      }
      if (sent_ < script_.send.size()) {
        const Message& message = script_.send[sent_++];
        into.commit(
            asio::buffer_copy(into.prepare(message.bytes.size()), asio::buffer(message.bytes)));
        received.text = message.text;
        co_return received;
      }
      if (hungUp_ || (script_.closeAfter && delivered.size() >= *script_.closeAfter)) {
        const Close farewell = hungUp_ ? *hungUp_ : script_.farewell;
        received.end = ConnectionEnd{farewell.code, farewell.reason};
        co_return received;
      }
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::awaitable<bool> write(asio::const_buffer data, bool text) override {
    if (counter_ && counter_->failNow()) {
      broken_ = true;
      wake_.cancel();
      co_return false;
    }
    delivered.push_back({text, std::string(static_cast<const char*>(data.data()), data.size())});
    wake_.cancel();
    co_return true;
  }

  void sendText(std::string text) override {
    if (onText) onText(text);
  }

  void close(std::uint16_t code, std::string reason) override {
    closes_.push_back({code, std::move(reason)});
    wake_.cancel();
  }

  const std::string& peer() const override { return peer_; }

  // The peer closes on its own, now.
  void hangUp(Close close) {
    hungUp_ = std::move(close);
    wake_.cancel();
  }

  // Every close the relay asked for; the first is the one the peer sees.
  const std::vector<Close>& closes() const { return closes_; }

  std::vector<Message> delivered;  // what the relay wrote to this peer
  std::function<void(const std::string&)> onText;

 private:
  asio::steady_timer wake_;
  std::string peer_;
  Script script_;
  FailCounter* counter_;
  std::size_t sent_ = 0;
  bool broken_ = false;
  std::optional<Close> hungUp_;
  std::vector<Close> closes_;
};

bool isPrefix(const std::vector<Message>& part, const std::vector<Message>& whole) {
  return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// One session through the relay, its sockets failing at operation `failAt` (0: never).
struct SessionRun {
  explicit SessionRun(int failAt) : counter{failAt} {}

  void run(const FakeSocket::Script& fromClient, const FakeSocket::Script& fromHost) {
    control = std::make_shared<FakeSocket>(strand, "10.0.0.1", FakeSocket::Script{}, nullptr);
    client = std::make_shared<FakeSocket>(strand, "10.0.0.2", fromClient, &counter);
    host = std::make_shared<FakeSocket>(strand, "10.0.0.1", fromHost, &counter);
    control->onText = [this](const std::string& text) {
      const auto sid = boost::json::parse(text).at("sid").as_string();
      // The host opens its session socket after the announcement, as a real one would.
      asio::post(strand, [this, sid = std::string(sid)] {
        hostTaken = relay.hostSession(host, "h1", sid);
      });
    };
    asio::co_spawn(strand, relay.hostControl(control, "h1", "hash"),
                   [this](std::exception_ptr error) {
                     controlDone = true;
                     controlError = error;
                   });
    asio::co_spawn(strand, relay.client(client, "h1"), [this](std::exception_ptr error) {
      clientDone = true;
      clientError = error;
      control->hangUp({1000, ""});
    });
    // A safety net only: the run ends as soon as the work does.
    io.run_for(std::chrono::seconds(20));
  }

  test::LogCapture log;
  asio::io_context io;
  asio::any_io_executor strand = asio::make_strand(io);
  Relay relay{strand, Limits{}};
  FailCounter counter;
  std::shared_ptr<FakeSocket> control, client, host;
  bool hostTaken = false;
  bool controlDone = false, clientDone = false;
  std::exception_ptr controlError, clientError;
};

TEST(RelayPump, EveryFailurePointClosesBothSidesAndLosesNothing) {
  const std::string large(200 * 1024, 'x');  // beyond the buffer a session keeps
  const FakeSocket::Script fromClient{
      {{true, "hello"}, {false, std::string("\0\1\2", 3)}, {false, large}, {true, "last"}},
      3,  // closes once it has the host's three messages
      {4000, "bye"}};
  const FakeSocket::Script fromHost{
      {{false, "frame 1"}, {true, "text"}, {false, large}}, std::nullopt, {}};
  int failAt = 1;
  for (;; ++failAt) {
    SCOPED_TRACE("failing operation " + std::to_string(failAt));
    SessionRun run(failAt);
    run.run(fromClient, fromHost);
    ASSERT_TRUE(run.hostTaken);
    ASSERT_TRUE(run.clientDone && run.controlDone) << "a pump is still waiting";
    EXPECT_FALSE(run.clientError);
    EXPECT_FALSE(run.controlError);

    // Nothing reordered, changed or made up; a clean session passes everything.
    EXPECT_TRUE(isPrefix(run.host->delivered, fromClient.send));
    EXPECT_TRUE(isPrefix(run.client->delivered, fromHost.send));
    // Both sides are closed, each with the code the other side gave, or 1001 when a socket
    // failed.
    const Close expected = run.counter.fired ? Close{1001, ""} : Close{4000, "bye"};
    ASSERT_FALSE(run.client->closes().empty());
    ASSERT_FALSE(run.host->closes().empty());
    EXPECT_EQ(run.client->closes().front(), expected);
    EXPECT_EQ(run.host->closes().front(), expected);
    // The session is gone with everything it held.
    const RelayStats stats = run.relay.stats();
    EXPECT_EQ(stats.sessions, 0);
    EXPECT_EQ(stats.controls, 0);
    EXPECT_EQ(stats.sessionsEnded, 1u);
    EXPECT_EQ(stats.sessionBufferCapacity, 0u);
    if (!run.counter.fired) {
      EXPECT_EQ(run.host->delivered, fromClient.send);
      EXPECT_EQ(run.client->delivered, fromHost.send);
      EXPECT_GE(stats.peakSessionBuffer, large.size());
      break;
    }
  }
  // Seven messages read and written, and each side's last read: sixteen points of failure, and
  // the clean run after them.
  EXPECT_EQ(failAt, 7 * 2 + 2 + 1);
}

}  // namespace
}  // namespace nimbrel::cloud
