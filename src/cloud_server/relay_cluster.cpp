/*
 * Connects the relay's cluster hooks to the store, and turns the words other instances publish
 * back into relay calls. joinCluster gives the relay four hooks that hold the service and the
 * store by raw pointer, so both must outlive the relay. Presence writes and publishes run on the
 * worker and are not awaited. holderOf does await its lookup there. Messages are space-separated
 * words: clusterMessageText writes them, parseClusterMessage reads them back, and hearCluster acts
 * only on those addressed to this instance.
 */
#include "cloud_server/relay_cluster.hpp"

#include <boost/asio/post.hpp>

#include <sstream>
#include <vector>

#include "async/await_on.hpp"
#include "cloud_server/event_log.hpp"
#include "cloud_server/secrets.hpp"
#include "cloud_server/service_context.hpp"
#include "cloud_server/store.hpp"

namespace nimbrel::cloud {

std::string clusterMessageText(const ClusterMessage& m) {
  // An end message leaves out hostId and from, so its text has three words.
  if (m.kind == ClusterMessage::Kind::end) return "end " + m.instance + " " + m.sid;
  return "incoming " + m.instance + " " + m.sid + " " + m.hostId + " " + m.from;
}

std::optional<ClusterMessage> parseClusterMessage(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  // Splitting on any whitespace collapses repeated spaces, and a field containing a space would
  // become extra words and fail the count checks below.
  for (std::string word; in >> word;) words.push_back(word);
  // For example, "end i1 SID" parses only when SID has the session-id shape; the instance word is
  // not checked for shape.
  if (words.size() == 3 && words[0] == "end" && isSessionId(words[2])) {
    return ClusterMessage{ClusterMessage::Kind::end, words[1], words[2], "", ""};
  }
  // An incoming message needs exactly five words with a well-formed sid and host id; instance and
  // from may be any word.
  if (words.size() != 5 || words[0] != "incoming" || !isSessionId(words[2]) ||
      !isHostId(words[3])) {
    return std::nullopt;
  }
  return ClusterMessage{ClusterMessage::Kind::incoming, words[1], words[2], words[3], words[4]};
}

namespace {

// Store work on the worker that nobody waits for: a failure is logged.
void onWorker(ServiceContext& service, std::string what, std::function<void()> work) {
  // The work runs later on the worker. Failures derived from std::exception are only logged with
  // `what`, so the caller never learns of them.
  asio::post(service.worker, [what = std::move(what), work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      logEvent(LogLevel::warning, what + " failed: " + e.what());
    }
  });
}

}  // namespace

void joinCluster(ServiceContext& service, Store& store, const std::string& instanceId) {
  Relay::Cluster cluster;
  cluster.instanceId = instanceId;
  ServiceContext* context = &service;
  Store* shared = &store;
  cluster.controlOpened = [context, shared, instanceId](const std::string& hostId,
                                                        const std::string& tokenHash) {
    // The time is read when the control connection opens, not when the worker gets round to the
    // write.
    const double now = context->now();
    onWorker(*context, "noting host " + hostId + " here",
             [=] { shared->notePresence(hostId, instanceId, tokenHash, now); });
  };
  cluster.controlClosed = [context, shared, instanceId](const std::string& hostId) {
    onWorker(*context, "noting host " + hostId + " gone from here",
             [=] { shared->dropPresence(hostId, instanceId); });
  };
  cluster.holderOf = [context, shared, instanceId](
                         std::string hostId) -> asio::awaitable<std::optional<std::string>> {
    // Only presence noted after now minus presenceTimeout counts: with now 1000 and a timeout of
    // 30, a row from 970 or earlier is ignored.
    const double freshAfter = context->now() - context->limits.presenceTimeout;
    std::function<std::optional<std::string>()> look = [shared, hostId, freshAfter] {
      return shared->presenceOf(hostId, freshAfter);
    };
    std::optional<std::string> holder;
    // A failed lookup leaves holder empty, so the relay treats the host as held nowhere else.
    try {
      holder = co_await blockingOn(context->worker.get_executor(), std::move(look));
    } catch (const std::exception& e) {
      logEvent(LogLevel::warning, "looking for the instance of host " + hostId + " failed: " + e.what());
    }
    if (holder && *holder == instanceId) holder.reset();  // a row this instance left behind
    co_return holder;
  };
  cluster.announceAt = [context, shared, instanceId](const std::string& instance,
                                                     const std::string& sid,
                                                     const std::string& hostId) {
    // `instance` is the holder. This instance's id goes into `from`, so the holder's host opens
    // its session socket here.
    const std::string text =
        clusterMessageText({ClusterMessage::Kind::incoming, instance, sid, hostId, instanceId});
    onWorker(*context, "telling instance " + instance + " of a client",
             [shared, text] { shared->publish(text); });
  };
  service.relay.joinCluster(std::move(cluster));
}

void endSessionAt(Store& store, const std::string& instance, const std::string& sid) {
  // This runs on the caller's thread, not the worker; if publish throws, the overview row is not
  // forgotten.
  store.publish(clusterMessageText({ClusterMessage::Kind::end, instance, sid, "", ""}));
  store.forgetSharedSession(sid);  // gone from the overview now, not at the next refresh
}

void hearCluster(ServiceContext& service, const std::string& instanceId, const std::string& text) {
  const auto message = parseClusterMessage(text);
  if (!message) {
    logEvent(LogLevel::warning, "ignored a message from another instance: " + quote(text));
    return;
  }
  // A message addressed to another instance is dropped silently.
  if (message->instance != instanceId) return;
  if (message->kind == ClusterMessage::Kind::end) {
    // endSession is false when the session is already gone here, and then nothing is logged; the
    // log shows only the sid's first 8 characters.
    if (service.relay.endSession(message->sid)) {
      logEvent("session " + message->sid.substr(0, 8) + " ended by an operator at another instance");
    }
    return;
  }
  // `from` names the instance where the client waits, so the host's session socket is sent there.
  service.relay.announce(message->hostId, message->sid, message->from);
}

}  // namespace nimbrel::cloud
