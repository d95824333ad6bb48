#pragma once

#include <functional>
#include <memory>

#include "ui/host_model.hpp"

namespace nimbrel {

class HostController;

// Call on the controller's strand.
HostSnapshot takeSnapshot(const HostController& controller);

namespace ui {

// The model of a real controller. The controller's change hook takes a snapshot on its strand
// and posts it here; actions are posted to the strand.
class ControllerModel : public HostModel {
  Q_OBJECT

 public:
  explicit ControllerModel(QObject* parent = nullptr);
  ~ControllerModel() override;

  // Install as HostController::Services::onChange before creating the controller.
  std::function<void()> changeHook();
  // The controller the hook reports on; takes a first snapshot.
  void attach(std::shared_ptr<HostController> controller);
  const std::shared_ptr<HostController>& controller() const { return controller_; }

  void rename(const std::string& name) override;
  void leaveAccount() override;
  void newPairingKey() override;
  void setCloudService(const std::string& url) override;
  void setKeepAwake(bool on) override;
  void setOpenAtLogin(bool on) override;
  void markPairedOnce() override;
  void refreshPermissions() override;

 private:
  struct Link;
  void onStrand(std::function<void(HostController&)> action);

  std::shared_ptr<Link> link_;
  std::shared_ptr<HostController> controller_;
};

}  // namespace ui
}  // namespace nimbrel
