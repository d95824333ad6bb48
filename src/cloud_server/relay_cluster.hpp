#pragma once

// Several instances of the service on one PostgreSQL store: which instance holds a host's
// control connection (presence in the store), and the few words they tell each other through
// it (the store's publish, heard by a PostgresListener):
//   "incoming INSTANCE SID HOST FROM"  INSTANCE holds HOST: announce session SID, whose client
//                                      waits at instance FROM
//   "end INSTANCE SID"                 an operator ended session SID, which INSTANCE carries

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::cloud {

struct ServiceContext;
class Store;

struct ClusterMessage {
  enum class Kind { incoming, end };
  Kind kind = Kind::incoming;
  std::string instance;  // the instance it is for: the one holding the host or the session
  std::string sid;
  std::string hostId;  // incoming: the host to announce the session to
  std::string from;    // incoming: where the client waits
};

std::string clusterMessageText(const ClusterMessage& message);
// Nothing for text that is not one of the messages above.
std::optional<ClusterMessage> parseClusterMessage(std::string_view text);

// Hooks the service's relay to the store: presence noted when a control connection opens and
// dropped when it ends, hosts held elsewhere found, announcements published. Store work runs
// on the worker; its failures are logged and the relay goes on as if alone.
void joinCluster(ServiceContext& service, Store& store, const std::string& instanceId);

// Asks the instance carrying session `sid` to end it, as its operator would (1008).
void endSessionAt(Store& store, const std::string& instance, const std::string& sid);

// Acts on a message another instance published; on the strand.
void hearCluster(ServiceContext& service, const std::string& instanceId, const std::string& text);

}  // namespace nimbrel::cloud
