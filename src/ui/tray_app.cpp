#include "ui/tray_app.hpp"

#include <QCursor>
#include <QMenu>

#include "ui/mascot.hpp"

namespace nimbrel::ui {

TrayApp::TrayApp(HostModel& model, AppActions actions, QObject* parent)
    : QObject(parent), model_(model), windows_(model, std::move(actions)),
      actions_(model, windows_.actions()), menu_(std::make_unique<QMenu>()) {
  // Before the panel's own handler, so that the rename row takes the focus in a shown panel.
  connect(actions_.rename(), &QAction::triggered, this, [this] {
    if (!panel_->isVisible()) showPanel();
  });
  panel_ = std::make_unique<MenuPanel>(model, actions_);
  icon_.setIcon(trayIcon(iconState_));
  icon_.setContextMenu(menu_.get());
  connect(menu_.get(), &QMenu::aboutToShow, this, &TrayApp::rebuildContextMenu);
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) showPanel();
  });
  connect(&model_, &HostModel::changed, this, &TrayApp::refresh);
  rebuildContextMenu();
  refresh();
  icon_.show();
}

TrayApp::~TrayApp() = default;

void TrayApp::refresh() {
  const HostSnapshot& host = model_.snapshot();
  const TrayIconState state = trayIconState(host);
  if (state != iconState_) {
    iconState_ = state;
    icon_.setIcon(trayIcon(state));
  }
  icon_.setToolTip(QStringLiteral("Nimbrel: %1").arg(QString::fromStdString(
      needsPermissions(host) ? std::string("permissions needed") : localNetworkRow(host).text)));
  if (!menu_->isVisible()) rebuildContextMenu();
  if (launchPending_ && !host.pairingLink.empty()) runLaunch();
}

void TrayApp::launch(bool showPairing) {
  showPairing_ = showPairing;
  launchPending_ = true;
  if (!model_.snapshot().pairingLink.empty()) runLaunch();
}

void TrayApp::runLaunch() {
  launchPending_ = false;
  const LaunchWindow opened =
      launchWindow(showPairing_, model_.snapshot(), model_.snapshot().pairedOnce);
  if (opened == LaunchWindow::pairing) windows_.open(WindowKind::pairing);
  if (opened == LaunchWindow::setup) windows_.open(WindowKind::setup);
  emit launched(opened);
}

void TrayApp::comeForward() {
  if (QWidget* window = windows_.anyOpen()) {
    window->show();
    window->raise();
    window->activateWindow();
    return;
  }
  windows_.open(WindowKind::pairing);
}

void TrayApp::showPanel() {
  // An embedded (XEmbed) icon may report its place relative to the tray rather than the screen;
  // the pointer that just clicked it is a better guide then.
  QRect anchor = icon_.geometry();
  const QPoint pointer = QCursor::pos();
  if (!anchor.contains(pointer)) anchor = QRect(pointer - QPoint(11, 11), QSize(22, 22));
  panel_->popUpNear(anchor);
}

void TrayApp::rebuildContextMenu() {
  // The panel's content, for desktops that only ever show the menu; the actions are the
  // panel's own, so only the status lines are made here.
  const HostSnapshot& host = model_.snapshot();
  menu_->clear();
  menu_->addAction(actions_.finishSetup());
  for (const StatusRow& row : statusRows(host)) {
    menu_->addAction(QString::fromStdString(row.text))->setEnabled(false);
  }
  menu_->addSeparator();
  if (!host.settingsProblem.empty()) {
    menu_->addAction(QString::fromStdString(host.settingsProblem))->setEnabled(false);
  }
  menu_->addAction(actions_.addDevice());
  menu_->addAction(actions_.openAtLogin());
  menu_->addAction(actions_.keepAwake());
  menu_->addSeparator();
  menu_->addAction(actions_.rename());
  menu_->addAction(actions_.setUpPermissions());
  menu_->addAction(actions_.leaveAccount());
  menu_->addAction(actions_.newPairingKey());
  menu_->addAction(actions_.cloudService());
  menu_->addSeparator();
  menu_->addAction(actions_.quit());
}

}  // namespace nimbrel::ui
