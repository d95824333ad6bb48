/*
 * Makes the tray's actions once, each owned by this object, and connects those whose effect is
 * decided here: the setup and pairing windows, quitting, and the two checkable settings. Rename,
 * leaving the account, a new pairing key and the cloud service are left for the panel to connect.
 * refresh follows HostModel::changed: it sets three items' visibility from menuItems and both
 * check marks from the snapshot.
 */
#include "ui/tray_actions.hpp"

#include "ui/ui_rules.hpp"

namespace nimbrel::ui {

namespace labels {

constexpr const char* finishSetup = "Finish setup: permissions needed";
constexpr const char* addDevice = "Add Phone or Tablet…";
constexpr const char* openAtLogin = "Open at Login";
constexpr const char* keepAwake = "Keep Computer Awake for Remote Access";
constexpr const char* rename = "Rename This Computer…";
constexpr const char* setUpPermissions = "Set Up Permissions…";
constexpr const char* leaveAccount = "Remove from Nimbrel Account…";
constexpr const char* newPairingKey = "New Pairing Key…";
constexpr const char* cloudService = "Cloud Service…";
constexpr const char* quit = "Quit Nimbrel";


}  // namespace labels

TrayActions::TrayActions(HostModel& model, AppActions actions, QObject* parent)
    : QObject(parent), model_(model), app_(std::move(actions)) {
  finishSetup_ = make(labels::finishSetup);
  addDevice_ = make(labels::addDevice);
  openAtLogin_ = make(labels::openAtLogin);
  keepAwake_ = make(labels::keepAwake);
  rename_ = make(labels::rename);
  setUpPermissions_ = make(labels::setUpPermissions);
  leaveAccount_ = make(labels::leaveAccount);
  newPairingKey_ = make(labels::newPairingKey);
  cloudService_ = make(labels::cloudService);
  quit_ = make(labels::quit);

  connect(finishSetup_, &QAction::triggered, this, [this] { app_.openWindow(WindowKind::setup); });
  connect(setUpPermissions_, &QAction::triggered, this,
          [this] { app_.openWindow(WindowKind::setup); });
  connect(addDevice_, &QAction::triggered, this, [this] { app_.openWindow(WindowKind::pairing); });
  connect(quit_, &QAction::triggered, this, [this] { app_.quit(); });

  openAtLogin_->setCheckable(true);
  // QAction flips its own check before triggered fires, so the mark is reset from the snapshot
  // afterwards. For example, an unchecked item is clicked, Qt checks it, and setOpenAtLogin(true)
  // is asked; if the snapshot still says false, the mark goes back to unchecked.
  connect(openAtLogin_, &QAction::triggered, this, [this](bool on) {
    model_.setOpenAtLogin(on);
    openAtLogin_->setChecked(model_.snapshot().launchAtLogin);
  });
  keepAwake_->setCheckable(true);
  keepAwake_->setToolTip(QStringLiteral(
      "Stops idle sleep so this computer stays reachable from anywhere. The display can still "
      "sleep."));
  connect(keepAwake_, &QAction::triggered, this, [this](bool on) {
    model_.setKeepAwake(on);
    keepAwake_->setChecked(model_.snapshot().keepAwake);
  });

  connect(&model_, &HostModel::changed, this, &TrayActions::refresh);
  refresh();
}

// Parenting to this object ties every action's lifetime to TrayActions; the label is read as
// UTF-8, which keeps the "…" in the labels intact.
QAction* TrayActions::make(const char* label) {
  return new QAction(QString::fromUtf8(label), this);
}

// Only finishSetup, keepAwake and leaveAccount change visibility here; every other action stays
// visible.
void TrayActions::refresh() {
  const HostSnapshot& host = model_.snapshot();
  const MenuItems items = menuItems(host);
  finishSetup_->setVisible(items.finishSetup);
  keepAwake_->setVisible(items.keepAwake);
  leaveAccount_->setVisible(items.leaveAccount);
  openAtLogin_->setChecked(host.launchAtLogin);
  keepAwake_->setChecked(host.keepAwake);
}

}  // namespace nimbrel::ui
