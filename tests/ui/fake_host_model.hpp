/*
 * Gives view tests a HostModel whose action methods do nothing but append one text line to
 * `calls`, naming the action and its argument, so a test can check which actions a view asked for
 * and in what order. scriptedHost builds the snapshot such tests publish: a named host that is
 * listening, waiting for a claim, with a claim code and a pairing link.
 */
#pragma once

#include <string>
#include <vector>

#include "ui/host_model.hpp"

namespace nimbrel::test {

// A model fed scripted snapshots; records the actions the views ask for.
class FakeHostModel : public ui::HostModel {
 public:
  // One entry per action call, oldest first; an empty vector means the views asked for no action
  // at all.
  std::vector<std::string> calls;

  void rename(const std::string& name) override { calls.push_back("rename " + name); }
  void leaveAccount() override { calls.push_back("leaveAccount"); }
  void newPairingKey() override { calls.push_back("newPairingKey"); }
  void setCloudService(const std::string& url) override { calls.push_back("cloudService " + url); }
  void setKeepAwake(bool on) override { calls.push_back(on ? "keepAwake on" : "keepAwake off"); }
  void setOpenAtLogin(bool on) override {
    calls.push_back(on ? "openAtLogin on" : "openAtLogin off");
  }
  void markPairedOnce() override { calls.push_back("markPairedOnce"); }
  void refreshPermissions() override { calls.push_back("refreshPermissions"); }
};

inline HostSnapshot scriptedHost() {
  HostSnapshot snapshot;
  snapshot.name = "Studio";
  snapshot.listenerState = ListenerState::listening();
  snapshot.cloudStatus = CloudStatus::waitingForClaim;
  snapshot.claimCode = "K7Q2-MX9P";
  snapshot.pairingLink =
      "nimbrel://pair?v=1&id=0123456789abcdef&n=Studio&k=00112233445566778899aabbccddeeff"
      "00112233445566778899aabbccddeeff&p=7300&a=192.168.1.20&os=linux&c=K7Q2-MX9P";
  return snapshot;
}

}  // namespace nimbrel::test
