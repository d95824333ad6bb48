#pragma once

#include <QObject>

#include <string>

#include "ui/host_snapshot.hpp"

namespace nimbrel::ui {

// What the views see of the host: the latest snapshot, a signal when it changed, and the
// user's actions. Lives on the UI thread; nothing here waits on the controller.
class HostModel : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  const HostSnapshot& snapshot() const { return snapshot_; }
  // Replaces the snapshot; emits changed() when it differs.
  void publish(HostSnapshot snapshot);

  virtual void rename(const std::string& name) = 0;
  virtual void leaveAccount() = 0;
  // A new pairing key: every paired device must pair again.
  virtual void newPairingKey() = 0;
  // A checked address (checkCloudAddress).
  virtual void setCloudService(const std::string& url) = 0;
  virtual void setKeepAwake(bool on) = 0;
  virtual void setOpenAtLogin(bool on) = 0;
  virtual void markPairedOnce() = 0;
  virtual void refreshPermissions() = 0;

 signals:
  void changed();

 private:
  HostSnapshot snapshot_;
};

}  // namespace nimbrel::ui
