#pragma once

// What the service keeps: accounts, hosts, pending enrolments, relay tokens and tickets. Every
// token is kept only as its hash (secrets.hpp); times are seconds since the Unix epoch.
//
// The store is blocking (it may sync to disk or wait for a database server): the server calls
// it on its worker thread only, never on the network thread. One Store object is used by one
// thread at a time.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel::cloud {

// A store that cannot be opened or used; what() says what is wrong and with which file.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Account {
  std::int64_t id = 0;
  std::string name;
  std::string email;
  bool isOperator = false;  // may see and end every account's computers and sessions
};

struct HostRecord {
  std::string id;  // the cloud id
  std::int64_t accountId = 0;
  std::string localId;  // the host's own id (the pairing link's "id")
  std::string name;
  std::string os;
  std::string version;
  double createdAt = 0;
  double lastSeen = 0;
};

struct NewEnrolment {
  std::string code;
  std::string pollHash;
  std::string localId;
  std::string name;
  std::string os;
  std::string version;
  std::string address;  // the client address it came from, for the log
  double createdAt = 0;
  double expiresAt = 0;
  // The host this enrolment proved to be, by presenting its host token (the same computer
  // enrolling again); empty when it proved nothing.
  std::string provenHostId;
};

struct PollResult {
  enum class State { unknown, pending, expired, claimed } state = State::unknown;
  HostRecord host;  // claimed
  Account account;  // claimed
};

struct ClaimResult {
  enum class State { unknown, expired, taken, claimed } state = State::unknown;
  HostRecord host;  // claimed: the new host
  // The account's earlier host that the enrolment proved to be, now removed.
  std::vector<std::string> replacedHostIds;
  // The account's other hosts with the same local id: the enrolment did not prove to be them,
  // so they stay, listed beside the new one.
  std::vector<std::string> keptHostIds;
};

// A relay token or a ticket looked up.
struct Credential {
  enum class State { unknown, expired, removed, valid } state = State::unknown;
  std::string hostId;
  std::int64_t accountId = 0;
};

// A relayed session as the instance carrying it last shared it.
struct SharedSession {
  std::string sid;
  std::string instance;
  std::string hostId;
  double openedAt = 0;  // seconds since the epoch
  std::uint64_t bytesToHost = 0;
  std::uint64_t bytesToClient = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // Throws StoreError("an account named … exists already") for a name in use.
  virtual Account addAccount(const std::string& name, const std::string& email,
                             const std::string& tokenHash, double now, bool isOperator) = 0;
  virtual std::optional<Account> accountByName(const std::string& name) = 0;
  virtual std::optional<Account> accountByToken(const std::string& tokenHash) = 0;
  // Every account, oldest first.
  virtual std::vector<Account> accounts() = 0;

  // False when the code is in use already (the caller draws another).
  virtual bool addEnrolment(const NewEnrolment& enrolment) = 0;

  // A claimed enrolment gets `newHostTokenHash` as its host's token: each poll that reports the
  // claim hands out a fresh token and the one before stops working, so a lost answer costs
  // nothing and a token exists only in the host that received it last.
  virtual PollResult pollEnrolment(const std::string& pollHash, const std::string& newHostTokenHash,
                                   double now) = 0;

  // Claims the enrolment with `code` into the account as host `newHostId`. The account's
  // earlier host that the enrolment proved to be (its provenHostId) is removed: the same
  // computer enrolled again. Hosts that merely share its local id stay.
  virtual ClaimResult claim(const std::string& code, std::int64_t accountId,
                            const std::string& newHostId, double now) = 0;

  // Active hosts only (not removed, token delivered).
  virtual std::optional<HostRecord> hostByToken(const std::string& tokenHash) = 0;
  virtual std::optional<HostRecord> host(const std::string& hostId) = 0;
  // Every active or claimed host of the account, or of all accounts when `accountId` is 0.
  virtual std::vector<HostRecord> hosts(std::int64_t accountId) = 0;
  virtual void touchHost(const std::string& hostId, const std::string& name,
                         const std::string& version, double now) = 0;
  // False when there is no such active host (of that account, when `accountId` is not 0).
  virtual bool removeHost(const std::string& hostId, std::int64_t accountId, double now) = 0;
  // Which of `hostIds` are removed or unknown.
  virtual std::vector<std::string> goneAmong(const std::vector<std::string>& hostIds) = 0;

  virtual void addRelayToken(const std::string& tokenHash, const std::string& hostId,
                             double expiresAt) = 0;
  virtual Credential relayToken(const std::string& tokenHash, double now) = 0;

  virtual void addTicket(const std::string& ticketHash, const std::string& hostId,
                         std::int64_t accountId, double expiresAt) = 0;
  // A ticket works once: a valid one is used up by this call.
  virtual Credential takeTicket(const std::string& ticketHash, double now) = 0;

  // Drops expired enrolments, relay tokens and tickets, and hosts removed before `removedBefore`.
  virtual void purge(double now, double removedBefore) = 0;

  // Presence: which instance holds a host's control connection, opened with which relay
  // token, as of when. The instance refreshes its rows while it lives; a row older than the
  // caller's `freshAfter` is an instance that died.
  //
  // Records (or takes over) `hostId` for `instance`.
  virtual void notePresence(const std::string& hostId, const std::string& instance,
                            const std::string& relayTokenHash, double now) = 0;
  // Forgets `hostId` if `instance` still holds it.
  virtual void dropPresence(const std::string& hostId, const std::string& instance) = 0;
  // Refreshes the rows of `instance`: the hosts among `hostIds` that it still holds (the others
  // were taken over by another instance since).
  virtual std::vector<std::string> refreshPresence(const std::string& instance,
                                                   const std::vector<std::string>& hostIds,
                                                   double now) = 0;
  // The instance holding `hostId`, when its row is fresh.
  virtual std::optional<std::string> presenceOf(const std::string& hostId, double freshAfter) = 0;
  // Whether `relayTokenHash` opened a control connection that an instance holds now.
  virtual bool isLiveControlToken(const std::string& relayTokenHash, double freshAfter) = 0;

  // The relayed sessions of every instance, for the operators' overview: each instance
  // replaces its own rows whenever it refreshes its presence (rows older than the caller's
  // `freshAfter` are of an instance that died); one ended elsewhere is forgotten at once.
  virtual void shareSessions(const std::string& instance,
                             const std::vector<SharedSession>& sessions, double now) = 0;
  virtual std::vector<SharedSession> sharedSessions(double freshAfter) = 0;
  virtual void forgetSharedSession(const std::string& sid) = 0;

  // Tells every instance sharing the store `message` (a few ids); nothing on a store that only
  // one instance uses.
  virtual void publish(const std::string& message) = 0;

  // Changes whenever a host has been removed, by this process or another (the command line,
  // another instance of the service).
  virtual std::int64_t externalChanges() = 0;
};

}  // namespace nimbrel::cloud
