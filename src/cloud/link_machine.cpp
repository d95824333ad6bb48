/*
 * Implements LinkMachine's transitions. next() records the event's time and dispatches on its type
 * to an on() overload. Each overload first checks with expect() that the event answers the phase
 * the previous action set, then picks the next action through act(), which stores the new phase.
 * Two loops share the state: enrolment (read the configuration, enrol, sleep, poll, repeat until
 * claimed) and relay rounds (fetch or reuse a grant, open, hold, then afterRound chooses an
 * immediate, paced or backed-off restart). stop() only sets a flag, which handlers check at the
 * points where a round may end, returning done through finish().
 */
#include "cloud/link_machine.hpp"

#include <algorithm>
#include <stdexcept>

#include "cloud/json_fields.hpp"

// g++ 12 takes a std::variant moved while a vector grows for one that may be uninitialised (a
// false positive of its inliner, gone in later versions).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace nimbrel {

namespace json = boost::json;
using Kind = LinkAction::Kind;

namespace {

// The account a claim names: its "email", else its "name", or the text itself. An empty email
// names nobody.
std::string accountOf(const json::object& body) {
  // A missing account, or one that is neither text nor an object, yields an empty string. An
  // object whose email is empty or missing falls back to name, which may itself be empty.
  const json::value* account = body.if_contains("account");
  if (!account) return {};
  if (account->is_string()) return std::string(account->get_string());
  if (!account->is_object()) return {};
  const json::object& object = account->get_object();
  if (std::string email = textAt(object, "email"); !email.empty()) return email;
  return textAt(object, "name");
}

}  // namespace

// now_ is stored before dispatch, so every helper reached from this event (claim deadlines, grant
// expiry, the conflict window) sees the same time.
LinkAction LinkMachine::next(const LinkEvent& event, double now) {
  now_ = now;
  return std::visit([this](const auto& happened) { return on(happened); }, event);
}

// Every transition goes through here, so phase_ always records the action that the next event must
// answer; the caller fills in the action's other fields.
LinkAction LinkMachine::act(Phase phase, Kind kind, Notices notices) {
  phase_ = phase;
  LinkAction action;
  action.kind = kind;
  action.notices = std::move(notices);
  return action;
}

LinkAction LinkMachine::finish(Notices notices) {
  return act(Phase::done, Kind::done, std::move(notices));
}

// An event in any other phase means the loop performing the actions went wrong, not the network,
// hence a logic_error instead of a recoverable event.
void LinkMachine::expect(std::initializer_list<Phase> phases, const char* event) const {
  if (std::find(phases.begin(), phases.end(), phase_) == phases.end()) {
    throw std::logic_error(std::string("cloud link: ") + event +
                           " does not answer the last action");
  }
}

// A stop is honoured here, at the top of a round, and notices already built by the handler still
// go out with the done action.
LinkAction LinkMachine::nextRound(Notices notices) {
  if (stopped_) return finish(std::move(notices));
  return act(Phase::roundConfig, Kind::startRound, std::move(notices));
}

LinkAction LinkMachine::on(const link_event::Started&) {
  expect({Phase::idle}, "a start");
  return nextRound();
}

// The same event answers two reads. At the top of a round it chooses between enrolment and the
// relay; inside enrolment, an identity that has become enrolled ends the enrolment and starts a
// new round.
LinkAction LinkMachine::on(const link_event::ConfigRead& event) {
  expect({Phase::roundConfig, Phase::enrolConfig}, "a configuration");
  if (phase_ == Phase::roundConfig) {
    if (stopped_) return finish();
    if (event.identity.enrolled) return relayRound(event.identity);
    // Entering enrolment resets the retry pause to its first value.
    enrolRetry_ = settings_.firstEnrolRetry;
    return nextEnrolStep();
  }
  if (event.identity.enrolled || stopped_) return nextRound();
  // A claim still before its deadline is polled again rather than replaced. For example, a claim
  // offered at 100 s with expires_in 600 has deadline 700: a read at 650 sleeps and then polls,
  // while one at 710 enrols for a new code.
  if (claim_ && now_ < claim_->deadline) return sleepBeforePoll({});
  LinkAction action = act(Phase::enrolling, Kind::enroll);
  action.identity = event.identity;
  return action;
}

// Enrolment: a claim code, polled until the owner claims the host or the code expires; a new
// code then, and pauses that grow while the service cannot be reached.

LinkAction LinkMachine::nextEnrolStep(Notices notices) {
  if (stopped_) return nextRound(std::move(notices));
  return act(Phase::enrolConfig, Kind::readConfig, std::move(notices));
}

// pollDelay receives the server's interval, if any, and the claim's age; a claim started at 100 s
// and read at 160 s passes an age of 60 s.
LinkAction LinkMachine::sleepBeforePoll(Notices notices) {
  LinkAction action = act(Phase::beforePoll, Kind::sleep, std::move(notices));
  action.seconds = pollDelay(claim_->interval, now_ - claim_->start, settings_.pollSchedule);
  return action;
}

LinkAction LinkMachine::on(const link_event::ClaimOffered& event) {
  expect({Phase::enrolling}, "a claim code");
  if (stopped_) return finish();
  const json::object& answer = event.answer;
  // A missing expires_in falls back to settings_.claimLifetime, so the deadline is always set. A
  // missing poll_token stays empty, which makes each pause before a poll end in a configuration
  // read instead, until the deadline passes and a new code is requested.
  claim_ = Claim{textAt(answer, "poll_token"), numberAt(answer, "interval"), now_,
                 now_ + numberAt(answer, "expires_in").value_or(settings_.claimLifetime)};
  const std::string code = textAt(answer, "code");
  enrolRetry_ = settings_.firstEnrolRetry;
  // An empty code is reported as no code to show.
  return sleepBeforePoll(
      {link_notice::ClaimCode{code.empty() ? std::nullopt : std::optional<std::string>(code)},
       link_notice::Status{CloudStatus::waitingForClaim}});
}

LinkAction LinkMachine::on(const link_event::EnrolFailed& event) {
  expect({Phase::enrolling}, "a failed enrolment");
  Notices notices;
  // Only the first refusal is logged in the machine's lifetime. Later failures still clear the
  // code and report unavailable.
  if (!event.refusal.empty() && !refusalLogged_) {
    refusalLogged_ = true;
    notices.push_back(link_notice::Log{"Cloud unavailable: " + event.refusal});
  }
  if (stopped_) return finish(std::move(notices));
  notices.push_back(link_notice::ClaimCode{std::nullopt});
  notices.push_back(link_notice::Status{CloudStatus::unavailable});
  // The pause uses the current enrolRetry_; when it ends, Slept grows the pause with
  // nextEnrolRetry and drops the claim before the next attempt.
  LinkAction action = act(Phase::enrolPause, Kind::sleep, std::move(notices));
  action.seconds = enrolRetry_;
  return action;
}

LinkAction LinkMachine::on(const link_event::PollFailed&) {
  expect({Phase::polling}, "a failed poll");
  return nextEnrolStep();  // the claim stays; the next poll follows the schedule
}

LinkAction LinkMachine::on(const link_event::ClaimPolled& event) {
  expect({Phase::polling}, "a poll's answer");
  // An expired claim is dropped, so the next configuration read enrols for a new code. Any other
  // state that is not claimed keeps the claim, which is polled again on schedule.
  if (event.state == CloudAPI::PollState::expired) claim_.reset();
  if (event.state != CloudAPI::PollState::claimed) return nextEnrolStep();
  const json::value* hostID = event.answer.if_contains("host_id");
  const json::value* hostToken = event.answer.if_contains("host_token");
  // A claimed answer without string host_id and host_token is treated like a pending one: the
  // claim is kept and polled again.
  if (!hostID || !hostID->is_string() || !hostToken || !hostToken->is_string()) {
    return nextEnrolStep();
  }
  claim_.reset();
  return nextRound(
      {link_notice::ClaimCode{std::nullopt},
       link_notice::Enrolled{std::string(hostID->get_string()),
                             std::string(hostToken->get_string()), accountOf(event.answer)}});
}

// Relay rounds: a relay token (kept while it lasts), the control connection held until it
// closes, and what its close code says about the next round.

LinkAction LinkMachine::relayRound(const CloudIdentity& identity) {
  // round_ keeps the identity so that TokenGranted can record which host token the grant was
  // obtained with. A kept grant is reused only when grantReusable accepts it for this host token
  // at this time, given tokenRefreshMargin; otherwise it is dropped and a new token is fetched.
  round_ = identity;
  grantReused_ = grant_ && grantReusable(grant_->hostToken, grant_->expires, identity.hostToken,
                                         now_, settings_.tokenRefreshMargin);
  if (grantReused_) return openRelay();
  grant_.reset();
  LinkAction action = act(Phase::fetchingToken, Kind::fetchToken);
  action.identity = identity;
  return action;
}

LinkAction LinkMachine::on(const link_event::TokenGranted& event) {
  expect({Phase::fetchingToken}, "a relay token");
  const CloudAPI::RelayCredentials& granted = event.credentials;
  // Expiry counts from when the answer arrived: at now = 1000 s, a lifetime of 3600 gives expires
  // = 4600.
  grant_ = Grant{round_.hostToken, granted.url, granted.token, now_ + granted.lifetime};
  return openRelay();
}

LinkAction LinkMachine::on(const link_event::TokenRateLimited& event) {
  expect({Phase::fetchingToken}, "a rate limit");
  // The pause is worked out here only for the log text; afterRound computes the same value again
  // for the sleep.
  const double pause = rateLimitPause(event.retryAfter, settings_.maxRetryAfter);
  return afterRound(RoundResult::rateLimited, event.retryAfter,
                    {link_notice::Log{"relay token rate limited; retrying in " +
                                      std::to_string(static_cast<long long>(pause)) + " s"},
                     link_notice::Status{CloudStatus::offline}});
}

LinkAction LinkMachine::on(const link_event::TokenRejected&) {
  expect({Phase::fetchingToken}, "a rejected host token");
  // The round restarts at once, without a back-off wait, after the controller is told the host was
  // removed.
  return afterRound(
      RoundResult::again, std::nullopt,
      {link_notice::Log{"this computer was removed from its account; showing a new QR code"},
       link_notice::Removed{}});
}

LinkAction LinkMachine::on(const link_event::TokenFailed&) {
  expect({Phase::fetchingToken}, "a failed relay token");
  return afterRound(RoundResult::backOff, std::nullopt,
                    {link_notice::Status{CloudStatus::offline}});
}

LinkAction LinkMachine::openRelay() {
  const std::string base(trimSlashes(grant_->url));
  const std::string url = base + "/v2/host";
  // The relay token never travels in the clear.
  if (!urlMayCarryTokens(url)) {
    return afterRound(RoundResult::backOff, std::nullopt,
                      {link_notice::Log{"refusing the relay at " + base +
                                        ": it must use wss (plain ws only to this computer)"},
                       link_notice::Status{CloudStatus::offline}});
  }
  LinkAction action = act(Phase::opening, Kind::openRelay);
  action.url = url;
  action.token = grant_->token;
  return action;
}

LinkAction LinkMachine::on(const link_event::RelayNotDialled&) {
  expect({Phase::opening}, "an undialled relay");
  // Unlike RelayUnreachable, this reports no status change; the round still backs off.
  return afterRound(RoundResult::backOff, std::nullopt, {});
}

LinkAction LinkMachine::on(const link_event::RelayUnreachable&) {
  expect({Phase::opening}, "an unreachable relay");
  return afterRound(RoundResult::backOff, std::nullopt,
                    {link_notice::Status{CloudStatus::offline}});
}

LinkAction LinkMachine::on(const link_event::RelayOpened&) {
  expect({Phase::opening}, "an open relay");
  const std::string base(trimSlashes(grant_->url));
  // holdRelay is given the trimmed base rather than the /v2/host control URL, since session
  // sockets are opened under the base.
  LinkAction action = act(Phase::holding, Kind::holdRelay,
                          {link_notice::Status{CloudStatus::online},
                           link_notice::Log{"relay connected (" + base + ")"}});
  action.url = base;
  action.token = grant_->token;
  return action;
}

LinkAction LinkMachine::on(const link_event::RelayClosed& event) {
  expect({Phase::holding}, "a closed relay");
  // Every close reports offline first. A 4409 counts toward the conflict hold-off, and any other
  // code ends the run of conflicts. A 4401 or a 4410 drops the grant, so the next round fetches a
  // new token. afterControlClosed then turns the code, and whether the grant was reused, into the
  // round's result.
  Notices notices{link_notice::Status{CloudStatus::offline}};
  if (event.code == 4409) {
    notices.push_back(link_notice::Log{"another copy of this computer connected to the relay"});
    holdOff_ = noteConflict(notices);
  } else {
    conflicts_.clear();
    holdOff_ = false;
  }
  if (event.code == 4401) grant_.reset();
  if (event.code == 4410) {
    notices.push_back(link_notice::Log{"relay access revoked; checking with Nimbrel Cloud"});
    grant_.reset();
  }
  return afterRound(afterControlClosed(event.code, grantReused_), std::nullopt, std::move(notices));
}

bool LinkMachine::noteConflict(Notices& notices) {
  conflicts_.push_back(now_);
  // Only conflicts within conflictWindow seconds count. With a window of 60 and closes at 10, 50
  // and 90 s, the one at 10 is dropped at 90, which leaves two.
  std::erase_if(conflicts_, [this](double at) { return at < now_ - settings_.conflictWindow; });
  if (static_cast<int>(conflicts_.size()) < settings_.conflictsToHoldOff) return false;
  // The explanatory log is written once per machine, while the hold-off is decided afresh at every
  // 4409.
  if (!conflictLogged_) {
    conflictLogged_ = true;
    notices.push_back(link_notice::Log{
        "another computer uses this host's identity (a copied configuration?); backing off "
        "instead of taking its place"});
  }
  return true;
}

// Between rounds: at once, after a rate limit's pause, or after a wait that a kick ends early
// and that the back-off goes on from.

LinkAction LinkMachine::afterRound(RoundResult result, std::optional<double> retryAfter,
                                   Notices notices) {
  // A stop between rounds ends the machine instead of pausing.
  if (stopped_) return finish(std::move(notices));
  double wait = 0;
  switch (result) {
    // againFresh and again both restart without waiting; only againFresh resets backoff_.
    case RoundResult::againFresh:
      backoff_ = 1;  // a fresh grant starts the back-off again
      return nextRound(std::move(notices));
    case RoundResult::again:
      return nextRound(std::move(notices));
    // A rate-limit pause is a plain sleep, so a kick cannot shorten it. It ends in Slept and then
    // a new round, leaving backoff_ untouched.
    case RoundResult::rateLimited: {
      LinkAction action = act(Phase::rateLimitPause, Kind::sleep, std::move(notices));
      action.seconds = rateLimitPause(retryAfter, settings_.maxRetryAfter);
      return action;
    }
    case RoundResult::shortPause:
      wait = settings_.shortPause;
      break;
    case RoundResult::backOff:
      // While conflicts hold off, the fixed conflictHoldOff wait replaces the growing back-off.
      wait = holdOff_ ? settings_.conflictHoldOff : backoff_;
      break;
  }
  // waitedFor_ keeps the chosen wait so that Waited can derive the next back-off from it; short
  // pauses and hold-off waits feed nextBackoff the same way.
  waitedFor_ = wait;
  LinkAction action = act(Phase::waiting, Kind::waitNudge, std::move(notices));
  action.seconds = wait;
  return action;
}

LinkAction LinkMachine::on(const link_event::Waited& event) {
  expect({Phase::waiting}, "a wait's end");
  // The next back-off comes from the wait just made and from whether a kick cut it short, not from
  // backoff_ itself.
  backoff_ = nextBackoff(waitedFor_, event.nudged);
  return nextRound();
}

LinkAction LinkMachine::on(const link_event::Slept&) {
  expect({Phase::enrolPause, Phase::beforePoll, Phase::rateLimitPause}, "a sleep's end");
  // Three kinds of sleep share the Slept event, and the phase set by the action that slept tells
  // them apart.
  switch (phase_) {
    case Phase::enrolPause:
      enrolRetry_ = nextEnrolRetry(enrolRetry_);
      claim_.reset();
      return nextEnrolStep();
    case Phase::beforePoll:
      // claim_ is always set in this phase, since only sleepBeforePoll enters it and that function
      // already reads the claim.
      if (stopped_) return finish();
      if (claim_->pollToken.empty()) return nextEnrolStep();
      {
        LinkAction action = act(Phase::polling, Kind::poll);
        action.token = claim_->pollToken;
        return action;
      }
    // Only rateLimitPause reaches this case, and it starts the next round.
    default:
      return nextRound();
  }
}

}  // namespace nimbrel
