#pragma once

#include <QAction>
#include <QObject>

#include "ui/app_actions.hpp"
#include "ui/host_model.hpp"

namespace nimbrel::ui {

// The tray's actions, made once and shown by both the panel and the context menu, so that a
// label, a check mark or whether an item is there cannot differ between the two. Checkable
// actions show what was saved: a click asks the model for the change, and the mark follows the
// snapshot, which changes only once the change has been made.
class TrayActions : public QObject {
  Q_OBJECT

 public:
  TrayActions(HostModel& model, AppActions actions, QObject* parent = nullptr);

  const AppActions& app() const { return app_; }

  // Shown while the display lacks a permission.
  QAction* finishSetup() const { return finishSetup_; }
  QAction* addDevice() const { return addDevice_; }
  QAction* openAtLogin() const { return openAtLogin_; }
  // Shown while enrolled.
  QAction* keepAwake() const { return keepAwake_; }
  // Whoever shows the rename row or the question connects to these two.
  QAction* rename() const { return rename_; }
  QAction* setUpPermissions() const { return setUpPermissions_; }
  // Shown while enrolled; whoever asks first connects to it.
  QAction* leaveAccount() const { return leaveAccount_; }
  // Always there; whoever asks first connects to it.
  QAction* newPairingKey() const { return newPairingKey_; }
  QAction* cloudService() const { return cloudService_; }
  QAction* quit() const { return quit_; }

 private:
  QAction* make(const char* label);
  void refresh();

  HostModel& model_;
  AppActions app_;
  QAction* finishSetup_;
  QAction* addDevice_;
  QAction* openAtLogin_;
  QAction* keepAwake_;
  QAction* rename_;
  QAction* setUpPermissions_;
  QAction* leaveAccount_;
  QAction* newPairingKey_;
  QAction* cloudService_;
  QAction* quit_;
};

}  // namespace nimbrel::ui
