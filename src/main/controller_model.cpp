/*
 * Connects a HostController that runs on an asio strand to a Qt model that lives on the UI thread.
 * The controller calls the closure from changeHook on its strand; it copies the controller's state
 * into a HostSnapshot there and queues it to the application object, and publish runs only while
 * the model still exists. The shared Link holds a weak controller pointer and a QPointer to the
 * model, so a hook can outlive either side. The hook finds no controller until attach has run, and
 * user actions are closures posted to the controller's executor.
 */
#include "main/controller_model.hpp"

#include <QCoreApplication>
#include <QPointer>

#include <boost/asio/post.hpp>

#include <mutex>

#include "app/host_controller.hpp"

namespace nimbrel {

// Every field is read in this one call, so running it on the strand keeps the snapshot from mixing
// values from before and after a change.
HostSnapshot takeSnapshot(const HostController& controller) {
  const HostConfig& config = controller.config();
  HostSnapshot snapshot;
  snapshot.name = config.name;
  snapshot.listenerState = controller.listenerState();
  snapshot.cloudStatus = controller.cloudStatus();
  snapshot.cloudOn = config.cloud;
  snapshot.cloudService = config.api;
  snapshot.enrolled = config.enrolled();
  snapshot.claimCode = controller.claimCode();
  snapshot.account = controller.account();
  snapshot.sessions = controller.sessions();
  snapshot.screenOK = controller.screenRecordingOK();
  snapshot.inputOK = controller.accessibilityOK();
  snapshot.dryRun = controller.options().dryRun;
  snapshot.desktop = controller.desktop();
  snapshot.launchAtLogin = controller.launchAtLogin();
  snapshot.keepAwake = controller.keepAwake();
  snapshot.pairedOnce = controller.pairedOnce();
  snapshot.settingsProblem = controller.settingsProblem();
  snapshot.pairingLink = controller.pairingLink();
  return snapshot;
}

namespace ui {

// Shared by the hook (called on the strand) and the model (on the UI thread).
struct ControllerModel::Link {
  std::mutex lock;  // guards the two pointers below, for a few instructions at a time
  std::weak_ptr<HostController> controller;
  QPointer<ControllerModel> model;  // read only on the UI thread
};

ControllerModel::ControllerModel(QObject* parent)
    : HostModel(parent), link_(std::make_shared<Link>()) {
  link_->model = this;
}

ControllerModel::~ControllerModel() {
  // Once this clears the pointer, a later hook finds no controller and posts nothing; a hook
  // already past the lock still posts, and the QPointer check drops it.
  const std::lock_guard guard(link_->lock);
  link_->controller.reset();
}

std::function<void()> ControllerModel::changeHook() {
  // The closure holds the Link by shared_ptr, so it stays valid after the model is destroyed.
  return [link = link_] {
    std::shared_ptr<HostController> controller;
    {
      const std::lock_guard guard(link->lock);
      // Only the promotion is locked; the snapshot is taken outside, so the destructor never waits
      // for it.
      controller = link->controller.lock();
    }
    if (!controller) return;  // still under construction, or the model is gone
    HostSnapshot snapshot = takeSnapshot(*controller);
    // The application object outlives every window; the model may not, hence the check there.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [link, snapshot = std::move(snapshot)]() mutable {
          // Runs on the application object's thread, where the QPointer becomes null once the
          // model is destroyed.
          if (link->model) link->model->publish(std::move(snapshot));
        },
        Qt::QueuedConnection);
  };
}

void ControllerModel::attach(std::shared_ptr<HostController> controller) {
  {
    const std::lock_guard guard(link_->lock);
    // Set before the first snapshot is posted, so the hook installed before the controller existed
    // can now reach it.
    link_->controller = controller;
  }
  controller_ = std::move(controller);
  // The first snapshot goes through the strand as well, because takeSnapshot must run there.
  boost::asio::post(controller_->executor(), [hook = changeHook()] { hook(); });
}

void ControllerModel::onStrand(std::function<void(HostController&)> action) {
  // Before attach, actions are dropped without a word.
  if (!controller_) return;
  // The posted closure holds its own shared_ptr, so the controller lives until the action has run.
  boost::asio::post(controller_->executor(),
                    [controller = controller_, action = std::move(action)] { action(*controller); });
}

void ControllerModel::rename(const std::string& name) {
  onStrand([name](HostController& c) { c.rename(name); });
}
void ControllerModel::leaveAccount() {
  onStrand([](HostController& c) { c.leaveAccount(); });
}

void ControllerModel::setCloudService(const std::string& url) {
  onStrand([url](HostController& c) { c.setCloudService(url); });
}

void ControllerModel::newPairingKey() {
  onStrand([](HostController& c) { c.newPairingKey(); });
}
void ControllerModel::setKeepAwake(bool on) {
  onStrand([on](HostController& c) { c.setKeepAwake(on); });
}
void ControllerModel::setOpenAtLogin(bool on) {
  onStrand([on](HostController& c) { c.setOpenAtLogin(on); });
}
void ControllerModel::markPairedOnce() {
  onStrand([](HostController& c) { c.markPairedOnce(); });
}
void ControllerModel::refreshPermissions() {
  onStrand([](HostController& c) { c.refreshPermissions(); });
}

}  // namespace ui
}  // namespace nimbrel
