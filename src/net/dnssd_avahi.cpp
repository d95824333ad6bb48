/*
 * Publishes one DNS-SD service through the Avahi daemon, driven by an Avahi threaded poll. publish
 * builds the advertisement and starts it: a client is created under the poll's lock, and once that
 * client reports running, the service is added to an entry group and committed. On a name
 * collision the daemon's alternative name replaces the instance name and publishing is tried
 * again. When the daemon disconnects, the client is freed and a new one waits for it.
 * publishedName reads the current name under a mutex from any thread.
 */
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <mutex>

#include "base/log.hpp"
#include "net/dnssd.hpp"

namespace nimbrel {
namespace {

// All callbacks run on the threaded poll's own thread; the mutex guards `name_` for readers on
// other threads.
class AvahiAdvertisement final : public DnsSdAdvertisement {
 public:
  AvahiAdvertisement(std::string name, std::string type, std::uint16_t port, TxtRecord txt)
      : name_(std::move(name)), type_(std::move(type)), port_(port), txt_(std::move(txt)) {}

  // Returns false only when the poll can't be created or started; a client that can't be created
  // is only logged, and start still returns true. The lock is taken around connect so that a
  // client callback cannot run alongside it.
  bool start() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
      logLine(LogLevel::warning, "DNS-SD advertising is off: couldn't create the Avahi event loop.");
      return false;
    }
    avahi_threaded_poll_lock(poll_);
    connect();
    avahi_threaded_poll_unlock(poll_);
    if (avahi_threaded_poll_start(poll_) < 0) {
      logLine(LogLevel::warning, "DNS-SD advertising is off: couldn't start the Avahi event loop.");
      return false;
    }
    started_ = true;
    return true;
  }

  // The poll thread is stopped first so that no callback runs while the objects it uses are freed;
  // the client goes before the poll it was created on.
  ~AvahiAdvertisement() override {
    if (started_) avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);  // frees the entry group too
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  std::string publishedName() const override {
    std::lock_guard lock(nameLock_);
    return name_;
  }

 private:
  // On the poll thread (or under its lock).
  void connect() {
    // Each new client starts without an entry group; an old group went away with the client that
    // owned it.
    int error = 0;
    group_ = nullptr;
    // With AVAHI_CLIENT_NO_FAIL, a missing daemon leaves the client in the connecting state
    // instead of failing, so it publishes once the daemon appears.
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                               &AvahiAdvertisement::onClientState, this, &error);
    if (!client_) {
      logLine(LogLevel::warning, std::string("DNS-SD advertising is off: ") + avahi_strerror(error));
    }
  }

  static void onClientState(AvahiClient* client, AvahiClientState state, void* self) {
    static_cast<AvahiAdvertisement*>(self)->clientState(client, state);
  }

  void clientState(AvahiClient* client, AvahiClientState state) {
    client_ = client;  // also reached before avahi_client_new returns
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        // Re-armed so that a later outage is logged again.
        unavailableLogged_ = false;
        publishService();
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name is changing: publish again once the daemon is running.
        if (group_) avahi_entry_group_reset(group_);
        break;
      // Logged once per outage through logUnavailable; the client keeps waiting on its own.
      case AVAHI_CLIENT_CONNECTING:
        logUnavailable("avahi-daemon is not running");
        break;
      case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
          // The daemon went away (or restarts): wait for it with a new client.
          logUnavailable("avahi-daemon stopped");
          // Runs on the poll thread, so connect's rule (poll thread or lock) holds for the
          // replacement client.
          avahi_client_free(client);
          client_ = nullptr;
          connect();
        } else {
          logLine(LogLevel::warning, std::string("DNS-SD advertising failed: ") +
                  avahi_strerror(avahi_client_errno(client)));
        }
        break;
    }
  }

  // The flag keeps a daemon that stays away, or keeps reconnecting, from filling the log; a
  // running client clears it.
  void logUnavailable(const char* why) {
    if (unavailableLogged_) return;
    unavailableLogged_ = true;
    logLine(std::string("DNS-SD advertising is waiting (") + why +
            "); the host can still be reached at its address.");
  }

  static void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    static_cast<AvahiAdvertisement*>(self)->groupState(group, state);
  }

  void groupState(AvahiEntryGroup* group, AvahiEntryGroupState state) {
    // Stored here because the state callback can fire before avahi_entry_group_new returns.
    group_ = group;
    if (state == AVAHI_ENTRY_GROUP_COLLISION) {
      // Another service on the network has this name: take the daemon's alternative.
      {
        std::lock_guard lock(nameLock_);
        char* alternative = avahi_alternative_service_name(name_.c_str());
        name_ = alternative;
        avahi_free(alternative);
      }
      publishService();
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      logLine(LogLevel::warning, std::string("DNS-SD advertising failed: ") +
              avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
    }
  }

  // Creates the group on first use, then resets it so that publishing again after a collision or a
  // host-name change replaces the old entry instead of adding a second one.
  void publishService() {
    if (!group_) {
      group_ = avahi_entry_group_new(client_, &AvahiAdvertisement::onGroupState, this);
      if (!group_) {
        logLine(LogLevel::warning, std::string("DNS-SD advertising failed: ") +
                avahi_strerror(avahi_client_errno(client_)));
        return;
      }
    }
    avahi_entry_group_reset(group_);
    AvahiStringList* txt = nullptr;
    for (const auto& [key, value] : txt_) {
      txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
    }
    const std::string name = publishedName();
    int result = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                     AvahiPublishFlags(0), name.c_str(),
                                                     type_.c_str(), nullptr, nullptr, port_, txt);
    avahi_string_list_free(txt);
    // A collision reported by add goes down the same path as a group collision: rename, then
    // publish again, until a free name is found.
    if (result == AVAHI_ERR_COLLISION) {
      groupState(group_, AVAHI_ENTRY_GROUP_COLLISION);
      return;
    }
    // Commit runs only when adding succeeded; a failure of either step ends in the one log line
    // below.
    if (result >= 0) result = avahi_entry_group_commit(group_);
    if (result < 0) logLine(LogLevel::warning, std::string("DNS-SD advertising failed: ") + avahi_strerror(result));
  }

  // Guards only name_; client_, group_ and unavailableLogged_ are touched on the poll thread or
  // under the poll's lock.
  mutable std::mutex nameLock_;
  std::string name_;
  const std::string type_;
  const std::uint16_t port_;
  const TxtRecord txt_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
  // Tells the destructor whether there is a poll thread to stop.
  bool started_ = false;
  bool unavailableLogged_ = false;
};

}  // namespace

// The advertisement is returned even when start failed; it then publishes nothing and reports its
// given name.
std::unique_ptr<DnsSdAdvertisement> DnsSdAdvertisement::publish(std::string instanceName,
                                                                 std::string type,
                                                                 std::uint16_t port,
                                                                 TxtRecord txt) {
  auto advertisement = std::make_unique<AvahiAdvertisement>(std::move(instanceName),
                                                            std::move(type), port, std::move(txt));
  advertisement->start();
  return advertisement;
}

}  // namespace nimbrel
