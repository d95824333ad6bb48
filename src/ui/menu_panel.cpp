/*
 * Builds the tray panel: a header with the mascot and the computer's name, a warning button to
 * finish setup, status rows, device and setting controls, an inline rename row, and a footer with
 * a More menu and Quit. Buttons and boxes are driven by the TrayActions' QActions, so their
 * visibility and check marks follow those actions. Destructive actions pass through a single
 * confirmation box, and the cloud address gets its own dialog. refresh() rebuilds the name, the
 * settings problem and the status rows from the model's snapshot on each changed() signal.
 * popUpNear() places the panel by the tray icon inside the screen, and losing activation hides it
 * unless a rename is under way.
 */
#include "ui/menu_panel.hpp"

#include <QCheckBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/mascot.hpp"
#include "ui/theme.hpp"

namespace nimbrel::ui {

namespace {

// A thin horizontal rule drawn in the theme's divider colour through a style sheet.
QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(cssColour(kDivider));
  return line;
}

// A button for `action`: the action's words after `prefix`, there while the action is.
QPushButton* actionButton(QAction* action, const QString& prefix = {}) {
  // The text is read once, so a later change to the action's text does not reach the button.
  auto* button = new QPushButton(prefix + action->text());
  QObject::connect(button, &QPushButton::clicked, action, &QAction::trigger);
  QObject::connect(action, &QAction::visibleChanged, button,
                   [button, action] { button->setVisible(action->isVisible()); });
  // A new child widget is shown along with its parent, so an action that is invisible right now
  // must hide its button explicitly.
  if (!action->isVisible()) button->hide();  // shown by the layout otherwise
  return button;
}

// A box for a checkable `action`: it shows the action's mark, and a click triggers the action,
// whose mark follows what was saved.
QCheckBox* actionBox(QAction* action) {
  auto* box = new QCheckBox(action->text());
  box->setToolTip(action->toolTip());
  box->setChecked(action->isChecked());
  // The box has already flipped itself when clicked. Reading the action back after trigger() keeps
  // the box equal to the action even when the action's handler put the mark back.
  QObject::connect(box, &QCheckBox::clicked, action, [box, action] {
    action->trigger();
    box->setChecked(action->isChecked());
  });
  // Covers check changes made to the action from anywhere else.
  QObject::connect(action, &QAction::toggled, box, &QCheckBox::setChecked);
  QObject::connect(action, &QAction::visibleChanged, box,
                   [box, action] { box->setVisible(action->isVisible()); });
  if (!action->isVisible()) box->hide();
  return box;
}

}  // namespace

MenuPanel::MenuPanel(HostModel& model, TrayActions& actions, QWidget* parent)
    // A frameless tool window that closes when it loses the focus, rather than a grabbing
    // popup: the tray's own handling of the click that opens it would close a popup again.
    : QFrame(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), model_(model),
      actions_(actions) {
  setObjectName(QStringLiteral("panel"));
  setWindowTitle(QStringLiteral("Nimbrel"));
  setAccessibleName(QStringLiteral("Nimbrel"));
  applyTheme(this);
  setFrameShape(QFrame::StyledPanel);
  // With a fixed width, rebuilding the rows and calling adjustSize() only changes the height.
  setFixedWidth(340);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(14, 12, 14, 10);
  layout->setSpacing(8);

  layout->addLayout(makeHeader());

  // Actions that open a window close the panel, wherever they were chosen.
  for (QAction* opensWindow :
       {actions_.finishSetup(), actions_.addDevice(), actions_.setUpPermissions()}) {
    // These are connected on the actions themselves, so the panel hides whether the action came
    // from a button here or from a menu.
    connect(opensWindow, &QAction::triggered, this, &QWidget::hide);
  }

  finishSetup_ = actionButton(actions_.finishSetup(), QStringLiteral("⚠  "));
  finishSetup_->setObjectName(QStringLiteral("warning"));
  layout->addWidget(finishSetup_);

  // This container holds only the status rows, so refresh() can empty and refill rowsLayout_
  // without touching the other widgets.
  rows_ = new QWidget;
  rowsLayout_ = new QVBoxLayout(rows_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(4);
  layout->addWidget(rows_);

  layout->addWidget(divider());

  auto* add = actionButton(actions_.addDevice());
  add->setObjectName(QStringLiteral("flat"));
  layout->addWidget(add);
  openAtLogin_ = actionBox(actions_.openAtLogin());
  layout->addWidget(openAtLogin_);
  keepAwake_ = actionBox(actions_.keepAwake());
  layout->addWidget(keepAwake_);

  // It shows the snapshot's settingsProblem; refresh() sets the text and hides the label while the
  // text is empty.
  settingsProblem_ = secondaryLabel(QString(), true);
  QPalette warning = settingsProblem_->palette();
  warning.setColor(QPalette::WindowText, kOrange);
  settingsProblem_->setPalette(warning);
  settingsProblem_->hide();
  layout->addWidget(settingsProblem_);

  layout->addWidget(makeRenameRow());

  layout->addWidget(divider());

  layout->addLayout(makeFooter());

  // Connected before the first refresh(), so the panel shows the current snapshot at once and
  // follows every later one.
  connect(&model_, &HostModel::changed, this, &MenuPanel::refresh);
  refresh();
}

QLayout* MenuPanel::makeHeader() {
  // The mascot beside the title and the computer's name.
  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  auto* mascot = new Mascot(Pose::wave, 52);
  mascot->setAccessibleName(QString());  // decoration here: the title says who this is
  header->addWidget(mascot);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* title = new QLabel(QStringLiteral("Nimbrel"));
  QFont titleFont = title->font();
  titleFont.setBold(true);
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.15);
  title->setFont(titleFont);
  name_ = secondaryLabel(QString());
  // The stretches above and below centre the two labels vertically in the header.
  titles->addStretch();
  titles->addWidget(title);
  titles->addWidget(name_);
  titles->addStretch();
  // A stretch factor of 1 gives the titles all the width the mascot leaves.
  header->addLayout(titles, 1);
  return header;
}

QWidget* MenuPanel::makeRenameRow() {
  renameRow_ = new QWidget;
  auto* renameLayout = new QHBoxLayout(renameRow_);
  renameLayout->setContentsMargins(0, 0, 0, 0);
  renameField_ = new QLineEdit;
  renameField_->setPlaceholderText(QStringLiteral("Computer name"));
  save_ = new QPushButton(QStringLiteral("Save"));
  renameLayout->addWidget(renameField_, 1);
  renameLayout->addWidget(save_);
  // Return in the field and the Save button both submit the same way.
  connect(renameField_, &QLineEdit::returnPressed, this, &MenuPanel::submitRename);
  connect(save_, &QPushButton::clicked, this, &MenuPanel::submitRename);
  // The row is hidden until the Rename action. While it is shown, event() keeps the panel open
  // when it loses activation.
  renameRow_->hide();
  return renameRow_;
}

QLayout* MenuPanel::makeFooter() {
  auto* footer = new QHBoxLayout;
  auto* moreButton = new QToolButton;
  moreButton->setText(QStringLiteral("More"));
  moreButton->setPopupMode(QToolButton::InstantPopup);
  // Parented to the button, so the menu is deleted along with it.
  more_ = new QMenu(moreButton);
  more_->addAction(actions_.rename());
  more_->addAction(actions_.setUpPermissions());
  more_->addAction(actions_.leaveAccount());
  more_->addAction(actions_.newPairingKey());
  more_->addAction(actions_.cloudService());
  // The menu entries only trigger the shared actions, and the panel reacts through these
  // connections, so these actions behave the same wherever they are triggered.
  connect(actions_.rename(), &QAction::triggered, this, &MenuPanel::startRenaming);
  connect(actions_.leaveAccount(), &QAction::triggered, this, &MenuPanel::confirmLeave);
  connect(actions_.newPairingKey(), &QAction::triggered, this, &MenuPanel::confirmNewKey);
  connect(actions_.cloudService(), &QAction::triggered, this, &MenuPanel::askCloudService);
  moreButton->setMenu(more_);
  footer->addWidget(moreButton);
  footer->addStretch();
  footer->addWidget(actionButton(actions_.quit()));
  return footer;
}

void MenuPanel::refresh() {
  const HostSnapshot& host = model_.snapshot();
  name_->setText(QString::fromStdString(host.name));
  settingsProblem_->setText(QString::fromStdString(host.settingsProblem));
  settingsProblem_->setVisible(!host.settingsProblem.empty());

  // Rows are rebuilt from scratch on each change. takeAt() only detaches an item, so both the row
  // widget and the layout item are deleted here.
  while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const StatusRow& row : ui::statusRows(host)) rowsLayout_->addWidget(new StatusRowView(row));
  // Resized only while shown; popUpNear() sizes the panel itself before showing it.
  if (isVisible()) adjustSize();
}

void MenuPanel::startRenaming() {
  // Starts from the current name and selects it all, so typing replaces it.
  renameField_->setText(QString::fromStdString(model_.snapshot().name));
  renameRow_->show();
  renameField_->setFocus();
  renameField_->selectAll();
  adjustSize();
}

void MenuPanel::submitRename() {
  // The text is passed as typed, empty included; the row closes whatever the model makes of it.
  model_.rename(renameField_->text().toStdString());
  renameRow_->hide();
  adjustSize();
}

void MenuPanel::confirmLeave() {
  confirm(QStringLiteral("Remove this computer from your account?"),
          QStringLiteral("It won't be reachable from anywhere until you scan its QR code again. "
                         "It still works on your home network."),
          QStringLiteral("Remove"), [this] { model_.leaveAccount(); });
}

void MenuPanel::confirmNewKey() {
  confirm(QStringLiteral("Make a new pairing key?"),
          QStringLiteral("Every phone, tablet and browser paired with this computer must pair "
                         "again with the new QR code or link, and sessions open now end. Do this "
                         "when a pairing link or a paired device may have reached someone else."),
          QStringLiteral("Make New Key"), [this] { model_.newPairingKey(); });
}

void MenuPanel::askCloudService() {
  // A second request brings the open dialog forward instead of making another.
  if (cloudDialog_) {
    cloudDialog_->raise();
    cloudDialog_->activateWindow();
    return;
  }
  // Not a child of the popup, which closes when the dialog takes the focus.
  auto* dialog = new CloudServiceDialog(model_);
  // The dialog is deleted when closed, so no dialog lingers after use.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  cloudDialog_ = dialog;
  dialog->show();
}

void MenuPanel::confirm(const QString& question, const QString& detail, const QString& button,
                        std::function<void()> onConfirmed) {
  // Only one confirmation is open at a time. While one is open, a new request just raises it, and
  // that request's onConfirmed is dropped.
  if (confirmation_) {
    confirmation_->raise();
    return;
  }
  // Not a child of the popup, which closes when the dialog takes the focus.
  auto* box = new QMessageBox(QMessageBox::Warning, question, question);
  box->setInformativeText(detail);
  QPushButton* yes = box->addButton(button, QMessageBox::DestructiveRole);
  box->addButton(QMessageBox::Cancel);
  // With Cancel as the default and the confirming button marked destructive, Enter and Escape
  // never confirm.
  box->setDefaultButton(QMessageBox::Cancel);
  box->setAttribute(Qt::WA_DeleteOnClose);
  connect(box, &QMessageBox::buttonClicked, this,
          [yes, onConfirmed = std::move(onConfirmed)](QAbstractButton* clicked) {
            // onConfirmed runs only when the clicked button is the destructive one; Cancel and
            // closing do nothing.
            if (clicked == yes) onConfirmed();
          });
  confirmation_ = box;
  box->show();
}

bool MenuPanel::event(QEvent* event) {
  // Losing activation hides the panel the way a popup would. It stays while the rename row is
  // visible, so a half-typed name is not lost to a focus change.
  if (event->type() == QEvent::WindowDeactivate && !renameRow_->isVisible()) hide();
  return QFrame::event(event);
}

void MenuPanel::popUpNear(const QRect& anchor) {
  // Sizes the panel first, so the width() and height() used for placement are current.
  adjustSize();
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  // Falls back to the primary screen when the anchor's centre lies on no screen.
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect area = screen->availableGeometry();
  // Below the icon when it sits in a top panel, above it when in a bottom one.
  QPoint at(anchor.center().x() - width() / 2, anchor.bottom() + 4);
  // An empty anchor is taken as a point: the panel is centred on its x and placed just below its
  // y.
  if (anchor.isEmpty()) at = QPoint(anchor.x() - width() / 2, anchor.y() + 4);
  // If the panel would run past the screen's bottom, it flips above the anchor. For example, an
  // anchor top of 1040 and a height of 300 give y = 1040 − 300 − 4 = 736.
  if (at.y() + height() > area.bottom()) at.setY(anchor.top() - height() - 4);
  // Keeps 4 px from the left and right edges. With an area spanning 0 to 1919 and a width of 340,
  // x stays within 4 to 1575.
  at.setX(std::clamp(at.x(), area.left() + 4, area.right() - width() - 4));
  // max() stops the upper bound from falling below the lower one when the panel is taller than the
  // area. In that case the panel sits 4 px below the top.
  at.setY(std::clamp(at.y(), area.top() + 4, std::max(area.top() + 4, area.bottom() - height() - 4)));
  move(at);
  show();
  raise();
  // Activation is needed so that the next WindowDeactivate can hide the panel.
  activateWindow();
}

}  // namespace nimbrel::ui
