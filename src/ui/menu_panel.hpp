#pragma once

#include <QFrame>
#include <QPointer>

#include <functional>

#include "ui/cloud_service_dialog.hpp"
#include "ui/host_model.hpp"
#include "ui/tray_actions.hpp"
#include "ui/ui_rules.hpp"

#include <QMessageBox>

class QCheckBox;
class QLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace nimbrel::ui {

// The panel that opens from the tray icon: who the host is, whether it is reachable, who is
// connected, and the few actions a person needs, which it shares with the tray's context menu.
// Follows the model as it changes.
class MenuPanel : public QFrame {
  Q_OBJECT

 public:
  MenuPanel(HostModel& model, TrayActions& actions, QWidget* parent = nullptr);

  // Opens the panel next to the icon's area (or the pointer), inside the screen.
  void popUpNear(const QRect& anchor);

  // The rename row, as "Rename This Computer…" opens it.
  void startRenaming();
  void confirmLeave();
  void confirmNewKey();
  void askCloudService();

  // For tests and the context menu.
  QPushButton* finishSetupButton() const { return finishSetup_; }
  QCheckBox* openAtLoginBox() const { return openAtLogin_; }
  QCheckBox* keepAwakeBox() const { return keepAwake_; }
  QLabel* settingsProblem() const { return settingsProblem_; }
  QWidget* renameRow() const { return renameRow_; }
  QLineEdit* renameField() const { return renameField_; }
  QPushButton* saveButton() const { return save_; }
  QMenu* moreMenu() const { return more_; }
  QAction* leaveAction() const { return actions_.leaveAccount(); }
  QWidget* statusRows() const { return rows_; }
  // The question "Remove from Nimbrel Account…" or "New Pairing Key…" asked, while it is open.
  QMessageBox* confirmation() const { return confirmation_; }
  // The "Cloud Service…" dialog, while it is open.
  CloudServiceDialog* cloudDialog() const { return cloudDialog_; }

 protected:
  bool event(QEvent* event) override;

 private:
  QLayout* makeHeader();
  QWidget* makeRenameRow();
  QLayout* makeFooter();
  void refresh();
  void submitRename();
  // Asks `question` before a change that cannot be undone; one question at a time.
  void confirm(const QString& question, const QString& detail, const QString& button,
               std::function<void()> onConfirmed);

  HostModel& model_;
  TrayActions& actions_;
  QLabel* name_;
  QPushButton* finishSetup_;
  QWidget* rows_;
  QVBoxLayout* rowsLayout_;
  QCheckBox* openAtLogin_;
  QCheckBox* keepAwake_;
  QLabel* settingsProblem_;
  QWidget* renameRow_;
  QLineEdit* renameField_;
  QPushButton* save_;
  QMenu* more_;
  QPointer<QMessageBox> confirmation_;
  QPointer<CloudServiceDialog> cloudDialog_;
};

}  // namespace nimbrel::ui
