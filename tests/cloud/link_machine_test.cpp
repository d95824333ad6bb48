// The cloud link's decisions without sockets or clocks: scripts of what each action brought and
// what the machine says to do next, on a clock that moves only through the sleeps and waits it
// asks for.

#include "cloud/link_machine.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <stdexcept>

namespace nimbrel {
namespace {

namespace json = boost::json;
namespace event = link_event;
using Kind = LinkAction::Kind;

// kNew has no host token and a false flag, which the scripts answer with enrolment; kEnrolled
// carries "host-token", which the scripts answer with a relay token request naming it.
const CloudIdentity kNew{"local-1", "Desk", "", false};
const CloudIdentity kEnrolled{"local-1", "Desk", "host-token", true};

// %g drops trailing zeros, so 5 prints as "5" and 2.5 as "2.5", matching expected texts such as
// "sleep 5"; 32 chars hold any %g output of a double.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string describe(const LinkNotice& notice) {
  if (const auto* status = std::get_if<link_notice::Status>(&notice)) {
    // Indexed by the status enumerator's numeric value, so this list must follow the enum's order,
    // and a status past the fifth has no name here.
    const char* names[] = {"starting", "waitingForClaim", "unavailable", "online", "offline"};
    return std::string("status ") + names[static_cast<int>(status->status)];
  }
  if (const auto* claim = std::get_if<link_notice::ClaimCode>(&notice)) {
    // A withdrawn code carries no value and prints as "claim none", which the scripts expect when
    // enrolment fails or a claim completes.
    return "claim " + claim->code.value_or("none");
  }
  if (const auto* enrolled = std::get_if<link_notice::Enrolled>(&notice)) {
    // Fields are joined by single spaces, so an empty account leaves a trailing space, as in
    // "enrolled c1 t1  | done".
    return "enrolled " + enrolled->cloudID + " " + enrolled->hostToken + " " + enrolled->account;
  }
  if (std::holds_alternative<link_notice::Removed>(notice)) return "removed";
  // Log is the alternative left over; any other alternative would make std::get throw
  // bad_variant_access.
  return "log: " + std::get<link_notice::Log>(notice).line;
}

// An action as one line: what it tells first, then what it does.
std::string describe(const LinkAction& action) {
  std::string line;
  // Each notice is followed by " | ", so an action with no notices reads as its kind alone, e.g.
  // "start round".
  for (const LinkNotice& notice : action.notices) line += describe(notice) + " | ";
  switch (action.kind) {
    case Kind::startRound:
      return line + "start round";
    case Kind::readConfig:
      return line + "read config";
    case Kind::enroll:
      return line + "enroll " + action.identity.hostID;
    case Kind::poll:
      return line + "poll " + action.token;
    case Kind::fetchToken:
      return line + "fetch token with " + action.identity.hostToken;
    case Kind::openRelay:
      return line + "open " + action.url + " with " + action.token;
    case Kind::holdRelay:
      return line + "hold " + action.url;
    case Kind::sleep:
      // Sleeps and waits print their seconds; the Driver adds the same seconds to its clock when
      // the next event arrives.
      return line + "sleep " + number(action.seconds);
    case Kind::waitNudge:
      return line + "wait " + number(action.seconds);
    case Kind::done:
      return line + "done";
  }
  // Only a kind outside the listed cases lands here; "?" matches no expected text, so such an
  // action fails its comparison.
  return line + "?";
}

// These helpers build the events a script feeds back; answers are written as JSON text and parsed
// here, so a malformed literal or one that is not an object throws while the test runs.
LinkEvent configured(const CloudIdentity& identity) {
  return event::ConfigRead{identity};
}
LinkEvent offered(const char* answer) {
  return event::ClaimOffered{json::parse(answer).as_object()};
}
LinkEvent polled(CloudAPI::PollState state, const char* answer = "{}") {
  return event::ClaimPolled{state, json::parse(answer).as_object()};
}
// The defaults, an hour's lifetime and token "rt", are what the expected "open ... with rt" lines
// and the refresh cases rely on.
LinkEvent granted(std::string url, double lifetime = 3600, std::string token = "rt") {
  return event::TokenGranted{
      CloudAPI::RelayCredentials{std::move(url), std::move(token), lifetime}};
}
LinkEvent closed(std::optional<std::uint16_t> code) {
  return event::RelayClosed{code};
}
// Slept answers a sleep; Waited answers a wait, with nudged false when it ran its full length and
// true when a kick cut it short.
const LinkEvent kSlept = event::Slept{};
const LinkEvent kWaited = event::Waited{false};
const LinkEvent kKicked = event::Waited{true};

// Feeds a machine, moving its clock by every sleep and wait that ran out.
class Driver {
 public:
  explicit Driver(CloudLinkSettings settings = {}) : machine_(std::move(settings)) {}

  // What the machine says to `happened`, `later` seconds after the previous action ended.
  std::string operator()(const LinkEvent& happened, double later = 0) {
    // A kicked wait ended early, so its seconds are not added; any other event moves the clock by
    // the last sleep or wait plus later. E.g. at 1000 after "wait 30", kWaited lands at 1030 while
    // kKicked stays at 1000.
    const bool kicked =
        std::holds_alternative<event::Waited>(happened) && std::get<event::Waited>(happened).nudged;
    now_ += (kicked ? 0 : running_) + later;
    const LinkAction action = machine_.next(happened, now_);
    // Only sleeps and waits take simulated time; after any other action the next event comes at
    // once unless later says otherwise.
    running_ = action.kind == Kind::sleep || action.kind == Kind::waitNudge ? action.seconds : 0;
    return describe(action);
  }

  // After this call the machine answers its next event with "done", as
  // AStoppedLinkEndsAtItsNextCheck expects.
  void stop() { machine_.stop(); }
  double now() const { return now_; }

  // Started, enrolled, a fresh relay token and an open control connection.
  void goOnline(const std::string& relay = "wss://relay.example/") {
    // ASSERT_* returns only from this helper, so the calling test goes on after a failure here.
    // The expected texts show the granted URL's trailing slash dropped both before "/v2/host" is
    // appended and in the log line.
    ASSERT_EQ((*this)(event::Started{}), "start round");
    ASSERT_EQ((*this)(configured(kEnrolled)), "fetch token with host-token");
    ASSERT_EQ((*this)(granted(relay)), "open wss://relay.example/v2/host with rt");
    ASSERT_EQ((*this)(event::RelayOpened{}),
              "status online | log: relay connected (wss://relay.example) | hold "
              "wss://relay.example");
  }

 private:
  LinkMachine machine_;
  double now_ = 1000;
  double running_ = 0;  // the sleep or wait the machine asked for last
};

// One scripted event, the action text expected for it, and the seconds that pass beyond the
// previous sleep or wait.
struct Step {
  LinkEvent happened;
  std::string next;
  double later = 0;
};

void play(Driver& driver, const std::vector<Step>& script) {
  for (std::size_t i = 0; i < script.size(); ++i) {
    // Failures name the step and the clock at its start, which places expiry and back-off
    // mismatches in time.
    SCOPED_TRACE("step " + std::to_string(i) + " at " + number(driver.now()));
    // ASSERT stops the script at its first mismatch, since every later step depends on the state
    // the earlier ones left.
    ASSERT_EQ(driver(script[i].happened, script[i].later), script[i].next);
  }
}

// A new host's round reads its configuration once for the round and once more before enrolling;
// after each poll the configuration is read again before the machine sleeps, polls or enrols anew.
// Code one is offered at 1000 and polled at 1005, 1010 and 1015; at 1015 it is 15 s old against
// expires_in 12, so the next read enrols again.
TEST(LinkMachine, AClaimIsPolledUntilItExpiresThenANewOneUntilTheOwnerClaimsIt) {
  Driver link;
  play(link,
       {
           {event::Started{}, "start round"},
           {configured(kNew), "read config"},
           {configured(kNew), "enroll local-1"},
           {offered(R"({"code":"ABCD-EFGH","poll_token":"p1","interval":5,"expires_in":12})"),
            "claim ABCD-EFGH | status waitingForClaim | sleep 5"},
           {kSlept, "poll p1"},
           {polled(CloudAPI::PollState::pending), "read config"},
           {configured(kNew), "sleep 5"},
           {kSlept, "poll p1"},
           {event::PollFailed{}, "read config"},  // the claim stays
           {configured(kNew), "sleep 5"},
           {kSlept, "poll p1"},
           {polled(CloudAPI::PollState::pending), "read config"},
           // 15 s old, beyond its 12: a new code at once.
           {configured(kNew), "enroll local-1"},
           // No "expires_in": the service's ten minutes; no "interval": 3 s.
           {offered(R"({"code":"WXYZ-2345","poll_token":"p2"})"),
            "claim WXYZ-2345 | status waitingForClaim | sleep 3"},
           {kSlept, "poll p2"},
           {polled(CloudAPI::PollState::expired), "read config"},
           {configured(kNew), "enroll local-1"},  // an expired code is replaced at once
           {offered(R"({"code":"JKLM-NPQR","poll_token":"p3","interval":1})"),
            "claim JKLM-NPQR | status waitingForClaim | sleep 1"},
           {kSlept, "poll p3"},
           // A claimed answer without its host token is no enrolment: polling goes on.
           {polled(CloudAPI::PollState::claimed, R"({"host_id":"c1"})"), "read config"},
           {configured(kNew), "sleep 1"},
           {kSlept, "poll p3"},
           {polled(CloudAPI::PollState::claimed,
                   R"({"host_id":"c1","host_token":"t1","account":{"email":"a@example.org"}})"),
            "claim none | enrolled c1 t1 a@example.org | start round"},
           {configured(kEnrolled), "fetch token with host-token"},
       });
}

// Without a poll_token the pause after an offer ends in a configuration read instead of a poll,
// and that read leads to another pause of the code's interval.
TEST(LinkMachine, AClaimWithoutAPollTokenIsEnrolledAgainAfterItsPause) {
  Driver link;
  play(link, {
                 {event::Started{}, "start round"},
                 {configured(kNew), "read config"},
                 {configured(kNew), "enroll local-1"},
                 {offered(R"({"code":"ABCD-EFGH","interval":5})"),
                  "claim ABCD-EFGH | status waitingForClaim | sleep 5"},
                 {kSlept, "read config"},
                 {configured(kNew), "sleep 5"},
             });
}

// Pauses run 5, 10, 20, 40, 80, 160 s, then 320 is capped at 300. The refusal text is logged only
// with the first failure, and each failure here withdraws the code and reports the link
// unavailable.
TEST(LinkMachine, FailedEnrolmentsWithdrawTheCodeAndRetryAfterDoublingPauses) {
  Driver link;
  link(event::Started{});
  link(configured(kNew));
  ASSERT_EQ(link(configured(kNew)), "enroll local-1");
  // Refused before it was sent (an insecure API address): said once, then like any failure.
  const char* refusal = "The cloud API address must use https";
  const std::vector<std::string> expected = {
      "log: Cloud unavailable: The cloud API address must use https | claim none | "
      "status unavailable | sleep 5",
      "claim none | status unavailable | sleep 10",
      "claim none | status unavailable | sleep 20",
      "claim none | status unavailable | sleep 40",
      "claim none | status unavailable | sleep 80",
      "claim none | status unavailable | sleep 160",
      "claim none | status unavailable | sleep 300",
      "claim none | status unavailable | sleep 300"};
  // Each turn feeds the failure, answers its pause, and returns through the configuration read to
  // a retried enrolment.
  for (const std::string& next : expected) {
    EXPECT_EQ(link(event::EnrolFailed{refusal}), next);
    EXPECT_EQ(link(kSlept), "read config");
    ASSERT_EQ(link(configured(kNew)), "enroll local-1");
  }
  // A code starts the pauses again.
  link(offered(R"({"code":"ABCD-EFGH","poll_token":"p","interval":5,"expires_in":5})"));
  link(kSlept);
  link(polled(CloudAPI::PollState::pending));
  ASSERT_EQ(link(configured(kNew)), "enroll local-1");
  // A failure without a message logs nothing, and the pause is back at 5 s because the offer
  // restarted the back-off.
  EXPECT_EQ(link(event::EnrolFailed{}), "claim none | status unavailable | sleep 5");
}

// The account the host shows once claimed: its email, else its name; never an empty email
// standing in for a name the answer gave.
TEST(LinkMachine, TheAccountShownIsItsEmailElseItsName) {
  const struct {
    const char* account;  // the poll answer's "account", as JSON; nullptr: none
    const char* shown;
  } cases[] = {
      {R"({"email":"ann@example.org","name":"Ann"})", "ann@example.org"},
      {R"({"email":"","name":"Ann"})", "Ann"},
      {R"({"email":7,"name":"Ann"})", "Ann"},
      {R"("Ann")", "Ann"},
      {R"(["Ann"])", ""},
      {R"({})", ""},
      {nullptr, ""},
  };
  // Each case needs a fresh Driver brought to its first poll, since a claimed answer ends that
  // claim.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account ? c.account : "no account");
    Driver link;
    link(event::Started{});
    link(configured(kNew));
    link(configured(kNew));
    link(offered(R"({"code":"ABCD-EFGH","poll_token":"p"})"));
    ASSERT_EQ(link(kSlept), "poll p");
    // The account JSON is spliced in after host_token; nullptr leaves the answer with no account
    // member at all.
    const std::string answer = std::string(R"({"host_id":"c1","host_token":"t1")") +
                               (c.account ? std::string(R"(,"account":)") + c.account : "") + "}";
    // The host id and host token come from the answer unchanged, so the expected line varies only
    // in the account shown.
    EXPECT_EQ(link(polled(CloudAPI::PollState::claimed, answer.c_str())),
              std::string("claim none | enrolled c1 t1 ") + c.shown + " | start round");
  }
}

// In each case the close reports offline and waits 1 s; the close code alone decides whether the
// next round reuses the token, and 4409 and 4410 each add their own log line.
TEST(LinkMachine, TheRelaysCloseCodeDecidesTheNextRound) {
  const struct {
    std::optional<std::uint16_t> code;
    const char* onClose;
    const char* nextRound;  // after the wait and the configuration
  } cases[] = {
      {std::nullopt, "status offline | wait 1", "open wss://relay.example/v2/host with rt"},
      {1000, "status offline | wait 1", "open wss://relay.example/v2/host with rt"},
      {1001, "status offline | wait 1", "open wss://relay.example/v2/host with rt"},
      // A fresh token refused: it is dropped, and the round backs off.
      {4401, "status offline | wait 1", "fetch token with host-token"},
      {4409, "status offline | log: another copy of this computer connected to the relay | wait 1",
       "open wss://relay.example/v2/host with rt"},
      {4410, "status offline | log: relay access revoked; checking with Nimbrel Cloud | wait 1",
       "fetch token with host-token"},
  };
  // A fresh Driver per case keeps back-off and conflict counts from carrying over between codes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code ? std::to_string(*c.code) : "no code");
    Driver link;
    link.goOnline();
    EXPECT_EQ(link(closed(c.code)), c.onClose);
    // kWaited counts the whole 1 s wait, so the next configuration comes 1 s after the close, well
    // inside the token's hour.
    EXPECT_EQ(link(kWaited), "start round");
    EXPECT_EQ(link(configured(kEnrolled)), c.nextRound);
  }
}

// Unlike a 4401 on a freshly granted token, a 4401 on a reused one skips the wait and starts a
// round at once, which then fetches a new token.
TEST(LinkMachine, AReusedTokenThatIsRefusedIsReplacedAtOnce) {
  Driver link;
  link.goOnline();
  play(link, {
                 {closed(1000), "status offline | wait 1"},
                 {kWaited, "start round"},
                 {configured(kEnrolled), "open wss://relay.example/v2/host with rt"},
                 {event::RelayOpened{},
                  "status online | log: relay connected (wss://relay.example) | hold "
                  "wss://relay.example"},
                 {closed(4401), "status offline | start round"},
                 {configured(kEnrolled), "fetch token with host-token"},
             });
}

// Going by the cases, a token is reused while its age stays below its lifetime minus 600 s: an
// 11-minute token 1 s old is kept, a 9-minute one is fetched again, and an hour's token is kept at
// 2999 s and replaced at 3001 s. A changed host token forces a new fetch however young the token
// is.
TEST(LinkMachine, ATokenIsKeptUntilItsRefreshMarginForTheSameHostToken) {
  const struct {
    double lifetime;
    double later;  // from its grant to the next round's configuration, the 1 s pause included
    CloudIdentity identity;
    const char* next;
  } cases[] = {
      {3600, 1, kEnrolled, "open wss://relay.example/v2/host with rt"},
      {11 * 60, 1, kEnrolled, "open wss://relay.example/v2/host with rt"},
      {9 * 60, 1, kEnrolled, "fetch token with host-token"},
      {3600, 3000 - 1, kEnrolled, "open wss://relay.example/v2/host with rt"},
      {3600, 3000 + 1, kEnrolled, "fetch token with host-token"},
      {3600, 1, {"local-1", "Desk", "new-token", true}, "fetch token with new-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(number(c.lifetime) + " s, " + number(c.later) + " s later");
    Driver link;
    link(event::Started{});
    link(configured(kEnrolled));
    link(granted("wss://relay.example/", c.lifetime));
    link(event::RelayOpened{});
    link(closed(1000));
    link(kWaited);
    // The Driver already added the 1 s wait after the close, so passing later - 1 makes the token
    // exactly later seconds old at this configuration.
    EXPECT_EQ(link(configured(c.identity), c.later - 1), c.next);
  }
}

// Back-off doubles from 1 s and stops at 30 s (16 then 30, not 32). After the kick and a granted
// token, RelayNotDialled waits 1 s without an offline notice and RelayUnreachable then waits 2 s,
// so the back-off started over.
TEST(LinkMachine, FailedRoundsBackOffDoublingToThirtySecondsAndAKickStartsAgain) {
  Driver link;
  link(event::Started{});
  const std::vector<std::string> waits = {"wait 1",  "wait 2",  "wait 4", "wait 8",
                                          "wait 16", "wait 30", "wait 30"};
  for (const std::string& wait : waits) {
    ASSERT_EQ(link(configured(kEnrolled)), "fetch token with host-token");
    // Each failed token request reports offline before its wait.
    EXPECT_EQ(link(event::TokenFailed{}), "status offline | " + wait);
    ASSERT_EQ(link(kWaited), "start round");
  }
  // Every way a round fails backs off the same way; a kick ends the wait and starts over.
  play(link, {
                 {configured(kEnrolled), "fetch token with host-token"},
                 {event::TokenFailed{}, "status offline | wait 30"},
                 {kKicked, "start round"},
                 {configured(kEnrolled), "fetch token with host-token"},
                 {granted("wss://relay.example/"), "open wss://relay.example/v2/host with rt"},
                 {event::RelayNotDialled{}, "wait 1"},
                 {kWaited, "start round"},
                 {configured(kEnrolled), "open wss://relay.example/v2/host with rt"},
                 {event::RelayUnreachable{}, "status offline | wait 2"},
                 {kWaited, "start round"},
                 // A short pause after a normal close, which the back-off goes on from.
                 {configured(kEnrolled), "open wss://relay.example/v2/host with rt"},
                 {event::RelayOpened{},
                  "status online | log: relay connected (wss://relay.example) | hold "
                  "wss://relay.example"},
                 {closed(1000), "status offline | wait 1"},
                 {kWaited, "start round"},
                 {configured(kEnrolled), "open wss://relay.example/v2/host with rt"},
                 {event::RelayUnreachable{}, "status offline | wait 2"},
             });
}

// In these cases a ws or http relay elsewhere is logged as refused and the round fails with a 1 s
// wait, while ws to this computer's loopback address is dialled; extra slashes at the URL's end
// collapse before "/v2/host" is appended.
TEST(LinkMachine, ARelayWithoutEncryptionIsRefusedUnlessOnThisComputer) {
  const struct {
    const char* relay;
    const char* next;
  } cases[] = {
      {"ws://relay.example/",
       "log: refusing the relay at ws://relay.example: it must use wss (plain ws only to this "
       "computer) | status offline | wait 1"},
      {"http://relay.example",
       "log: refusing the relay at http://relay.example: it must use wss (plain ws only to this "
       "computer) | status offline | wait 1"},
      {"ws://127.0.0.1:8443//", "open ws://127.0.0.1:8443/v2/host with rt"},
      {"wss://relay.example", "open wss://relay.example/v2/host with rt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relay);
    Driver link;
    link(event::Started{});
    link(configured(kEnrolled));
    EXPECT_EQ(link(granted(c.relay)), c.next);
  }
}

// A rate-limit pause follows the retry hint, capped at 900 s in the first case and 60 s when there
// is none; a rejected host token drops the enrolment and starts a round at once.
TEST(LinkMachine, ARateLimitPausesWithinBoundsAndARejectedHostTokenMeansRemoved) {
  const struct {
    LinkEvent answer;
    const char* next;
  } cases[] = {
      {event::TokenRateLimited{2000},
       "log: relay token rate limited; retrying in 900 s | status offline | sleep 900"},
      {event::TokenRateLimited{120},
       "log: relay token rate limited; retrying in 120 s | status offline | sleep 120"},
      {event::TokenRateLimited{std::nullopt},
       "log: relay token rate limited; retrying in 60 s | status offline | sleep 60"},
      {event::TokenRejected{},
       "log: this computer was removed from its account; showing a new QR code | removed | "
       "start round"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    Driver link;
    link(event::Started{});
    link(configured(kEnrolled));
    EXPECT_EQ(link(c.answer), c.next);
  }
  // A rate-limit pause is a sleep, so kSlept, not kWaited, answers it, and it leads straight to a
  // new round rather than a configuration read.
  Driver link;
  link(event::Started{});
  link(configured(kEnrolled));
  link(event::TokenRateLimited{30});
  EXPECT_EQ(link(kSlept), "start round");
}

// Two computers with one identity would take each other's place for ever: after the third
// 4409 within a minute the link holds off, unless a kick says the world has changed.
TEST(LinkMachine, RepeatedIdentityConflictsHoldOff) {
  const std::string conflict =
      "status offline | log: another copy of this computer connected to the relay | ";
  const std::string holdingOff =
      "log: another computer uses this host's identity (a copied configuration?); backing off "
      "instead of taking its place | ";
  const struct {
    const char* name;
    CloudLinkSettings settings;
    std::vector<double> apart;  // seconds between the conflicts, after each one's wait
    std::vector<std::string> waits;
  } cases[] = {
      {"within a minute", {}, {0, 0, 0, 0}, {"wait 1", "wait 2", "wait 30", "wait 30"}},
      {"never three within a minute",
       {},
       {0, 60, 60, 60},
       {"wait 1", "wait 2", "wait 4", "wait 8"}},
      // Two within ten seconds hold off for 45 s; one 46 s later is out of that window.
      {"settings of its own",
       [] {
         CloudLinkSettings settings;
         settings.conflictsToHoldOff = 2;
         settings.conflictWindow = 10;
         settings.conflictHoldOff = 45;
         return settings;
       }(),
       {0, 0, 0},
       {"wait 1", "wait 45", "wait 30"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are copied into this Driver's machine, so each case's own values apply only to
    // it.
    Driver link(c.settings);
    link.goOnline();
    bool logged = false;
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      SCOPED_TRACE("conflict " + std::to_string(i + 1));
      // A wait equal to this case's hold-off is taken as the hold-off, and its log is expected
      // only the first time; with the defaults that length prints as 30, the same text as a
      // back-off at its cap.
      const bool holds = c.waits[i] == "wait " + number(c.settings.conflictHoldOff);
      const std::string said = conflict + (holds && !logged ? holdingOff : "") + c.waits[i];
      logged = logged || holds;
      EXPECT_EQ(link(closed(4409)), said);
      // apart adds to the wait the Driver already counts, so {0, 60, 60, 60} spaces the conflicts
      // by 60 s plus each wait, and no three fall within a minute.
      ASSERT_EQ(link(kWaited, c.apart[i]), "start round");
      ASSERT_EQ(link(configured(kEnrolled)), "open wss://relay.example/v2/host with rt");
      ASSERT_EQ(link(event::RelayOpened{}),
                "status online | log: relay connected (wss://relay.example) | hold "
                "wss://relay.example");
    }
  }
}

// The third quick 4409 holds off 30 s and logs it once; each kick ends that wait at once, a
// further 4409 holds off again without the log, and a 1000 close clears the count so the next 4409
// waits only 2 s.
TEST(LinkMachine, AKickEndsAHoldOffsWaitAndAnotherCloseEndsTheHoldOff) {
  const std::string conflict =
      "status offline | log: another copy of this computer connected to the relay | ";
  const std::string online =
      "status online | log: relay connected (wss://relay.example) | hold wss://relay.example";
  const std::string open = "open wss://relay.example/v2/host with rt";
  Driver link;
  link.goOnline();
  play(link, {
                 {closed(4409), conflict + "wait 1"},
                 {kWaited, "start round"},
                 {configured(kEnrolled), open},
                 {event::RelayOpened{}, online},
                 {closed(4409), conflict + "wait 2"},
                 {kWaited, "start round"},
                 {configured(kEnrolled), open},
                 {event::RelayOpened{}, online},
                 {closed(4409),
                  conflict + "log: another computer uses this host's identity (a copied "
                             "configuration?); backing off instead of taking its place | wait 30"},
                 // Woke from sleep: the wait ends at once, and the link tries again.
                 {kKicked, "start round"},
                 {configured(kEnrolled), open},
                 {event::RelayOpened{}, online},
                 // Still taken: holding off again, said only once.
                 {closed(4409), conflict + "wait 30"},
                 {kKicked, "start round"},
                 {configured(kEnrolled), open},
                 {event::RelayOpened{}, online},
                 // Any other close ends the conflict; a single one later is no hold-off.
                 {closed(1000), "status offline | wait 1"},
                 {kWaited, "start round"},
                 {configured(kEnrolled), open},
                 {event::RelayOpened{}, online},
                 {closed(4409), conflict + "wait 2"},
             });
}

// Wherever the link is when it stops, the machine ends at the next point a round may end,
// doing nothing more (what it tells on the way, the link no longer passes on).
TEST(LinkMachine, AStoppedLinkEndsAtItsNextCheck) {
  // before leads to the point under test; stop() comes only then, and last answers the action
  // pending at that moment.
  const struct {
    const char* name;
    std::vector<LinkEvent> before;  // the way to the point where it stops
    LinkEvent last;
    const char* next;
  } cases[] = {
      {"reading the configuration", {event::Started{}}, configured(kEnrolled), "done"},
      {"in the enrolment's reading",
       {event::Started{}, configured(kNew)},
       configured(kNew),
       "done"},
      {"enrolling",
       {event::Started{}, configured(kNew), configured(kNew)},
       offered(R"({"code":"LATE-CODE","poll_token":"p"})"),
       "done"},
      {"enrolling, refused",
       {event::Started{}, configured(kNew), configured(kNew)},
       event::EnrolFailed{"Bad API URL"},
       "log: Cloud unavailable: Bad API URL | done"},
      {"sleeping before a poll",
       {event::Started{}, configured(kNew), configured(kNew),
        offered(R"({"code":"ABCD-EFGH","poll_token":"p"})")},
       kSlept,
       "done"},
      {"polling a claim that was just claimed",
       {event::Started{}, configured(kNew), configured(kNew),
        offered(R"({"code":"ABCD-EFGH","poll_token":"p"})"), kSlept},
       polled(CloudAPI::PollState::claimed, R"({"host_id":"c1","host_token":"t1"})"),
       "claim none | enrolled c1 t1  | done"},
      {"asking for a token",
       {event::Started{}, configured(kEnrolled)},
       event::TokenFailed{},
       "status offline | done"},
      {"holding the relay",
       {event::Started{}, configured(kEnrolled), granted("wss://relay.example"),
        event::RelayOpened{}},
       closed(1000),
       "status offline | done"},
      {"waiting after a round",
       {event::Started{}, configured(kEnrolled), event::TokenFailed{}},
       kWaited,
       "done"},
      {"pausing for a rate limit",
       {event::Started{}, configured(kEnrolled), event::TokenRateLimited{5}},
       kSlept,
       "done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver link;
    for (const LinkEvent& happened : c.before) link(happened);
    link.stop();
    // Notices made while handling the last event still come before "done": a refusal's log, a
    // withdrawn code and enrolment, an offline status.
    EXPECT_EQ(link(c.last), c.next);
  }
}

// Each event must answer the action last asked for: Slept before Started, RelayOpened or a poll
// answer while a token request is pending, and Slept or Started during a wait all throw
// logic_error. The pending request still accepts TokenFailed after the two throws, so a refused
// event leaves the machine where it was.
TEST(LinkMachine, AnEventThatDoesNotAnswerTheLastActionIsAFault) {
  Driver link;
  EXPECT_THROW(link(kSlept), std::logic_error);
  link(event::Started{});
  link(configured(kEnrolled));
  EXPECT_THROW(link(event::RelayOpened{}), std::logic_error);
  EXPECT_THROW(link(polled(CloudAPI::PollState::pending)), std::logic_error);
  EXPECT_EQ(link(event::TokenFailed{}), "status offline | wait 1");
  EXPECT_THROW(link(kSlept), std::logic_error);
  EXPECT_THROW(link(event::Started{}), std::logic_error);
}

}  // namespace
}  // namespace nimbrel
