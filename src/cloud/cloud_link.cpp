/*
 * Keeps a host linked to the cloud service by running a LinkMachine: run feeds the machine each
 * event with the current time, passes its notices to the callbacks, and performs the action it
 * chooses, such as reading the configuration, enrolling, polling the claim, fetching a relay
 * token, or opening and holding the relay's control connection. While the relay is held,
 * "incoming" announcements start relayed session dials, capped at maxSessionDials, and a
 * keep-alive pings the connection. Everything runs on one strand; kick and stop may come from
 * elsewhere and reach the current control connection only under lock_. A CloudLink is made by
 * create and driven by runCloudLink; stop ends it.
 */
#include "cloud/cloud_link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>

#include <stdexcept>
#include <variant>

#include "async/task_completion.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "cloud/json_fields.hpp"
#include "net/transport_error.hpp"

// g++ 12 reports Asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nimbrel {

namespace json = boost::json;

namespace {

// Overloaded lambdas for std::visit.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
// The deduction guide lets Overloaded{...} take its base types from the lambdas given without
// naming them.
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// Lines go to the subsystem channel, at info level unless told otherwise.
void systemLog(const std::string& text, LogLevel level = LogLevel::info) {
  logLine(level, LogChannel::subsystem, text);
}

// A failure no one expected (not the service's answer, not the network): logged, and taken as
// the action's failure.
void unexpected(const std::string& during, const std::exception& error) {
  systemLog("cloud link: unexpected failure " + during + ": " + error.what(), LogLevel::error);
}

}  // namespace

// The Private tag keeps construction to this function, so every CloudLink lives in a shared_ptr,
// which shared_from_this in holdRelay and onControlMessage needs.
std::shared_ptr<CloudLink> CloudLink::create(asio::any_io_executor executor, CloudAPI api,
                                             Callbacks callbacks, Settings settings,
                                             Timing timing) {
  return std::make_shared<CloudLink>(Private{}, std::move(executor), std::move(api),
                                     std::move(callbacks), std::move(settings), std::move(timing));
}

// silent_ keeps the configuration read and the session handover of callbacks_ but drops the
// status, claim, enrolment and removal notices; it copies from callbacks_, so callbacks_ has to be
// declared before it.
CloudLink::CloudLink(Private, asio::any_io_executor executor, CloudAPI api, Callbacks callbacks,
                     Settings settings, Timing timing)
    : strand_(asio::make_strand(executor)),
      api_(std::move(api)),
      callbacks_(std::move(callbacks)),
      silent_{callbacks_.currentConfig, [](Status) {}, [](const std::optional<std::string>&) {},
              [](const std::string&, const std::string&, const std::string&) {}, [] {},
              callbacks_.onSession},
      settings_(std::move(settings)),
      timing_(std::move(timing)),
      nudge_(AsyncEvent::create(strand_)),
      stopEvent_(AsyncEvent::create(strand_)) {
  if (!timing_.now) timing_.now = uptimeSeconds;
  if (!timing_.sleep) {
    // The default sleep waits on stopEvent_, so stop cuts any sleep short. The inner coroutine
    // takes the event and delay as parameters, which its frame copies, because a capturing
    // lambda's captures would not outlive the lambda.
    timing_.sleep = [stop = stopEvent_](double seconds) -> asio::awaitable<void> {
      return [](std::shared_ptr<AsyncEvent> event, double s) -> asio::awaitable<void> {
        co_await event->wait(s);
      }(stop, seconds);
    };
  }
  if (!timing_.waitNudge) {
    // The wait yields true when the nudge was set before the time ran out.
    timing_.waitNudge = [](AsyncEvent& nudge, double seconds) { return nudge.wait(seconds); };
  }
}

// The connection is copied out under the lock and closed outside it. Setting the nudge ends a
// waitNudge at once, and closing ends holdRelay's receive loop, which reports RelayClosed to the
// machine.
void CloudLink::kick(const std::optional<std::string>& reason) {
  std::shared_ptr<WebSocketTransport> control;
  {
    const std::lock_guard guard(lock_);
    control = control_;
  }
  if (reason) systemLog(*reason + "; reconnecting to the relay");
  nudge_->set();
  if (control) control->close();
}

void CloudLink::stop() {
  // The flag is set before the events so that run, waking from either, sees the stop on its next
  // turn.
  stopped_ = true;
  stopEvent_->set();
  kick();
}

// The coroutine holds the shared_ptr, keeping the link alive for the whole run.
asio::awaitable<void> runCloudLink(std::shared_ptr<CloudLink> link) { co_await link->run(); }

asio::awaitable<void> CloudLink::run() {
  LinkMachine machine(settings_);
  LinkEvent event = link_event::Started{};
  for (;;) {
    // Once stopped, the machine is told so each turn, so that it moves towards done.
    if (stopped_) machine.stop();
    const LinkAction action = machine.next(event, now());
    // Notices are delivered before the action starts, so callbacks see each state as it is
    // entered.
    for (const LinkNotice& notice : action.notices) tell(notice);
    if (action.kind == LinkAction::Kind::done) co_return;
    // A stop ends every wait, and one that came while the link was telling ends this one
    // before it starts.
    if (stopped_ && action.kind == LinkAction::Kind::sleep) {
      event = link_event::Slept{};
    } else if (stopped_ && action.kind == LinkAction::Kind::waitNudge) {
      event = link_event::Waited{true};
    } else {
      event = co_await perform(action);
    }
  }
}

void CloudLink::tell(const LinkNotice& notice) {
  const Callbacks& to = report();
  std::visit(Overloaded{
                 [&](const link_notice::Status& status) { to.onStatus(status.status); },
                 [&](const link_notice::ClaimCode& claim) { to.onClaimCode(claim.code); },
                 [&](const link_notice::Enrolled& enrolled) {
                   to.onEnrolled(enrolled.cloudID, enrolled.hostToken, enrolled.account);
                 },
                 [&](const link_notice::Removed&) { to.onRemoved(); },
                 [](const link_notice::Log& log) { systemLog(log.line); },
             },
             notice);
}

// startRound clears the nudge first, so nudges from before the round are dropped while one that
// comes during it ends the next waitNudge early.
asio::awaitable<LinkEvent> CloudLink::perform(const LinkAction& action) {
  using Kind = LinkAction::Kind;
  switch (action.kind) {
    case Kind::startRound:
      nudge_->reset();
      co_return co_await readConfig();
    case Kind::readConfig:
      co_return co_await readConfig();
    case Kind::enroll:
      co_return co_await enroll(action.identity);
    case Kind::poll:
      co_return co_await pollClaim(action.token);
    case Kind::fetchToken:
      co_return co_await fetchToken(action.identity);
    case Kind::openRelay:
      co_return co_await openRelay(action.url, action.token);
    case Kind::holdRelay:
      co_return co_await holdRelay(action.url, action.token);
    case Kind::sleep:
      co_await sleep(action.seconds);
      co_return LinkEvent(link_event::Slept{});
    case Kind::waitNudge: {
      const bool nudged = co_await timing_.waitNudge(*nudge_, action.seconds);
      co_return LinkEvent(link_event::Waited{nudged});
    }
    case Kind::done:
      break;
  }
  // run returns on done without calling here, so only an action kind outside the switch reaches
  // this throw.
  throw std::logic_error("cloud link: no action to perform");
}

asio::awaitable<LinkEvent> CloudLink::readConfig() {
  CloudIdentity identity = co_await callbacks_.currentConfig();
  co_return LinkEvent(link_event::ConfigRead{std::move(identity)});
}

// Every failure comes back as EnrolFailed; status 0 errors, the bad or insecure URL that request
// raises before sending, carry their text, and others none.
asio::awaitable<LinkEvent> CloudLink::enroll(const CloudIdentity& identity) {
  try {
    json::object answer =
        co_await api_.enroll(identity.hostID, identity.name, identity.hostToken);
    co_return LinkEvent(link_event::ClaimOffered{std::move(answer)});
  } catch (const CloudHTTPError& error) {
    // Status 0: refused before it was sent, which the machine reports once.
    co_return LinkEvent(link_event::EnrolFailed{error.status() == 0 ? error.what() : ""});
  } catch (const HttpFailure&) {
  } catch (const std::exception& error) {
    unexpected("enrolling", error);
  }
  co_return LinkEvent(link_event::EnrolFailed{});
}

// Any failure, whether an answer or the network, becomes PollFailed for the machine to retry.
asio::awaitable<LinkEvent> CloudLink::pollClaim(const std::string& pollToken) {
  try {
    CloudAPI::Poll answer = co_await api_.pollEnrollment(pollToken);
    co_return LinkEvent(link_event::ClaimPolled{answer.state, std::move(answer.body)});
  } catch (const CloudHTTPError&) {
  } catch (const HttpFailure&) {
  } catch (const std::exception& error) {
    unexpected("polling the claim", error);
  }
  co_return LinkEvent(link_event::PollFailed{});
}

asio::awaitable<LinkEvent> CloudLink::fetchToken(const CloudIdentity& identity) {
  try {
    CloudAPI::RelayCredentials credentials =
        co_await api_.relayToken(identity.hostToken, identity.name);
    co_return LinkEvent(link_event::TokenGranted{std::move(credentials)});
  } catch (const CloudHTTPError& error) {
    // 429 carries the service's retry delay and 401 means the host token is refused; other
    // failures fall through to TokenFailed.
    if (error.status() == 429) {
      co_return LinkEvent(link_event::TokenRateLimited{error.retryAfter()});
    }
    if (error.status() == 401) co_return LinkEvent(link_event::TokenRejected{});
  } catch (const HttpFailure&) {
  } catch (const std::exception& error) {
    unexpected("asking for a relay token", error);
  }
  co_return LinkEvent(link_event::TokenFailed{});
}

asio::awaitable<LinkEvent> CloudLink::openRelay(const std::string& url, const std::string& token) {
  const WebSocketTransport::Headers headers{{"Authorization", "Bearer " + token}};
  // A null result means the URL could not be dialled at all, told apart from a connection that
  // fails to open.
  auto control = WebSocketTransport::dial(strand_, url, "relay", headers, settings_.tls);
  if (!control) co_return LinkEvent(link_event::RelayNotDialled{});
  try {
    co_await control->open(settings_.openTimeout);
  } catch (const TransportError&) {
    co_return LinkEvent(link_event::RelayUnreachable{});
  } catch (const std::exception& error) {
    unexpected("opening the relay", error);
    co_return LinkEvent(link_event::RelayUnreachable{});
  }
  {
    const std::lock_guard guard(lock_);
    // The connection is stored before the stop check: a stop coming after the store is closed by
    // kick, and one coming before it is caught below, so neither is missed.
    control_ = control;
  }
  if (stopped_) control->close();
  co_return LinkEvent(link_event::RelayOpened{});
}

// Receives control frames until the connection fails or is closed by kick, stop or the keep-alive,
// then ends the keep-alive through `over` and gives the close code to the machine.
asio::awaitable<LinkEvent> CloudLink::holdRelay(const std::string& base, const std::string& token) {
  std::shared_ptr<WebSocketTransport> control;
  {
    const std::lock_guard guard(lock_);
    control = control_;
  }
  const auto over = AsyncEvent::create(strand_);
  spawnLogged(strand_, keepAlive(shared_from_this(), control, over), "the relay keep-alive");
  for (;;) {
    try {
      const WebSocketTransport::Message message = co_await control->receiveFrame();
      onControlMessage(message, base, token);
    } catch (const TransportError&) {
      break;
    } catch (const std::exception& error) {
      unexpected("on the relay's control connection", error);
      break;
    }
  }
  control->close();
  over->set();
  {
    const std::lock_guard guard(lock_);
    // The stored connection is cleared only when it is still this one.
    if (control_ == control) control_.reset();
  }
  co_return LinkEvent(link_event::RelayClosed{control->closeCode()});
}

// Text and binary frames alike are read as JSON; anything but an object with "t" equal to
// "incoming" and a string "sid" is ignored.
void CloudLink::onControlMessage(const WebSocketTransport::Message& message,
                                 const std::string& base, const std::string& token) {
  const std::string_view text =
      message.kind == WebSocketTransport::Message::Kind::text
          ? std::string_view(message.text)
          : std::string_view(reinterpret_cast<const char*>(message.data.data()),
                             message.data.size());
  boost::system::error_code error;
  const json::value parsed = json::parse(text, error);
  if (error || !parsed.is_object()) return;
  const json::object& object = parsed.get_object();
  if (textAt(object, "t") != "incoming") return;
  const json::value* sid = object.if_contains("sid");
  if (!sid || !sid->is_string()) return;
  // However fast announcements come, only so many session sockets are dialled at once.
  if (dialling_ >= settings_.maxSessionDials) {
    // Only the first refusal in a run is logged: with a cap of 4 and three announcements refused,
    // one warning is written now, and dialDone later logs "3 announcements were refused
    // meanwhile".
    if (refusedDials_++ == 0) {
      systemLog("relay session refused: " + std::to_string(dialling_) +
                    " sessions are opening already",
                LogLevel::warning);
    }
    return;
  }
  WebSocketTransport::Headers headers{{"Authorization", "Bearer " + token}};
  // The instance header is added only when safeHeaderValue accepts the announced value.
  if (auto instance = safeHeaderValue(textAt(object, "instance"))) {
    headers["fly-force-instance-id"] = *instance;
  }
  const std::string url = base + "/v2/host/session/" + pathSegment(sid->get_string());
  // The count rises before the dial is spawned and falls in acceptSession's DialPlace, keeping
  // each place taken matched by one given back.
  ++dialling_;
  spawnLogged(strand_, acceptSession(shared_from_this(), url, std::move(headers)),
              "a relayed session's opening");
}

// Called once per finished dial; when the count drops below the cap after refusals, the count of
// refused announcements is logged and reset.
void CloudLink::dialDone() {
  --dialling_;
  if (refusedDials_ > 0 && dialling_ < settings_.maxSessionDials) {
    systemLog("relay sessions open again; " + std::to_string(refusedDials_) +
              (refusedDials_ == 1 ? " announcement was" : " announcements were") +
              " refused meanwhile");
    refusedDials_ = 0;
  }
}

// The unnamed first parameters hold the link: a coroutine keeps its own copy of every parameter.
asio::awaitable<void> CloudLink::acceptSession(std::shared_ptr<CloudLink>, std::string url,
                                               WebSocketTransport::Headers headers) {
  // The dial's place is given back however this ends, a throw included.
  struct DialPlace {
    // The destructor runs on every way out of the coroutine, a co_return or a throw, so dialling_
    // is always lowered.
    CloudLink* link;
    ~DialPlace() { link->dialDone(); }
  } place{this};
  std::shared_ptr<WebSocketTransport> transport;
  try {
    transport =
        WebSocketTransport::dial(strand_, url, "relay-session", std::move(headers), settings_.tls);
    // A URL that cannot be dialled ends the session quietly, without a log line.
    if (!transport) co_return;
    co_await transport->open(settings_.openTimeout);
  } catch (const TransportError& error) {
    systemLog(std::string("relay session failed: ") + error.what(), LogLevel::warning);
    co_return;
  }
  // Only an opened session is handed over; the callback takes the transport.
  callbacks_.onSession(std::move(transport));
}

// Wakes every keepAliveInterval to ping, returns when holdRelay sets `over`, and closes the
// connection when a ping fails or times out.
asio::awaitable<void> CloudLink::keepAlive(std::shared_ptr<CloudLink>,
                                           std::shared_ptr<WebSocketTransport> control,
                                           std::shared_ptr<AsyncEvent> over) {
  for (;;) {
    if (co_await over->wait(settings_.keepAliveInterval)) co_return;
    bool answered = true;
    try {
      co_await control->ping(settings_.pingTimeout);
    } catch (const TransportError&) {
      answered = false;
    } catch (const std::exception& error) {
      unexpected("in the relay keep-alive", error);
      answered = false;
    }
    if (!answered) {
      control->close();  // ends the receive loop
      co_return;
    }
  }
}

}  // namespace nimbrel
