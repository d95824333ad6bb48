/*
 * Builds the setup window, which walks through two permissions, screen capture and input, as
 * numbered steps. Each step's badge turns from a numbered accent circle to a green tick, and its
 * Allow button gives way to an "Allowed" label, once the snapshot reports that permission as
 * working. SetupWindow follows HostModel::changed, so the steps update by themselves whenever the
 * model rechecks. An Allow click shows the desktop's help text in a message box and asks the model
 * to look again. Next closes this window and asks the app actions for the pairing window, and
 * Relaunch is handed to the app actions.
 */
#include "ui/setup_window.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/mascot.hpp"
#include "ui/theme.hpp"

namespace nimbrel::ui {

class PermissionStepView::Badge : public QWidget {
 public:
  // The fixed 28×28 size is what the painted tick's coordinates and the centred number are laid
  // out for.
  explicit Badge(int number) : number_(number) { setFixedSize(28, 28); }
  void setGranted(bool granted) {
    granted_ = granted;
    update();
  }

 protected:
  // The circle is inset by one pixel on each side so that its antialiased edge is not clipped by
  // the widget's bounds.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(granted_ ? kGreen : kAccent);
    painter.drawEllipse(rect().adjusted(1, 1, -1, -1));
    if (granted_) {
      QPen pen(Qt::white, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
      painter.setPen(pen);
      // These points are in the badge's 28×28 coordinates; a change to the badge size needs them
      // moved too.
      painter.drawPolyline(QPolygonF({QPointF(8.5, 14.5), QPointF(12.5, 18.5), QPointF(19.5, 10)}));
    } else {
      QFont font = painter.font();
      font.setBold(true);
      painter.setFont(font);
      painter.setPen(Qt::white);
      painter.drawText(rect(), Qt::AlignCenter, QString::number(number_));
    }
  }

 private:
  int number_;
  bool granted_ = false;
};

PermissionStepView::PermissionStepView(int number, const QString& title, const QString& detail,
                                       std::function<void()> allow, QWidget* parent)
    : QWidget(parent), badge_(new Badge(number)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 4, 0, 4);
  layout->setSpacing(12);
  layout->addWidget(badge_, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  auto* titleLabel = new QLabel(title);
  QFont bold = titleLabel->font();
  bold.setWeight(QFont::DemiBold);
  titleLabel->setFont(bold);
  texts->addWidget(titleLabel);
  texts->addWidget(secondaryLabel(detail));
  layout->addLayout(texts, 1);
  allow_ = new QPushButton(QStringLiteral("Allow…"));
  // The callback is moved into the lambda, and `this` as the context ends the connection when the
  // step view is destroyed.
  QObject::connect(allow_, &QPushButton::clicked, this, [allow = std::move(allow)] { allow(); });
  allowed_ = new QLabel(QStringLiteral("Allowed"));
  allowed_->setStyleSheet(cssColour(kGreen) + QStringLiteral(" font-weight: 600;"));
  layout->addWidget(allow_, 0, Qt::AlignVCenter);
  layout->addWidget(allowed_, 0, Qt::AlignVCenter);
  // Starting ungranted leaves exactly one of the Allow button and the "Allowed" label visible
  // before the first refresh.
  setGranted(false);
}

// Keeps the badge and the button/label pair in step; calling it with the same value again only
// repaints.
void PermissionStepView::setGranted(bool granted) {
  granted_ = granted;
  badge_->setGranted(granted);
  allow_->setVisible(!granted);
  allowed_->setVisible(granted);
}

SetupWindow::SetupWindow(HostModel& model, AppActions actions, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::CustomizeWindowHint),
      model_(model), actions_(std::move(actions)) {
  setWindowTitle(QStringLiteral("Set Up Nimbrel"));
  applyTheme(this);
  setFixedWidth(480);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(26, 22, 26, 20);
  layout->setSpacing(10);

  auto* welcome = new QHBoxLayout;
  welcome->setSpacing(16);
  welcome->addWidget(new Mascot(Pose::wave, 80));
  auto* welcomeTexts = new QVBoxLayout;
  auto* hi = new QLabel(QStringLiteral("Hi, I’m Nimbrel!"));
  QFont hiFont = hi->font();
  hiFont.setPointSizeF(hiFont.pointSizeF() * 1.5);
  hiFont.setBold(true);
  hi->setFont(hiFont);
  welcomeTexts->addStretch();
  welcomeTexts->addWidget(hi);
  welcomeTexts->addWidget(new QLabel(
      QStringLiteral("A little setup, then your computer is a tap away.")));
  welcomeTexts->addStretch();
  welcome->addLayout(welcomeTexts, 1);
  layout->addLayout(welcome);

  auto* heading = new QLabel(QStringLiteral("Let your phone see and control this computer"));
  QFont headingFont = heading->font();
  headingFont.setPointSizeF(headingFont.pointSizeF() * 1.25);
  headingFont.setWeight(QFont::DemiBold);
  heading->setFont(headingFont);
  heading->setWordWrap(true);
  layout->addSpacing(4);
  layout->addWidget(heading);
  // The desktop kind is read once here, and the help lambdas capture it by value, so the intro and
  // help texts do not follow a later change in the snapshot.
  const DesktopKind desktop = model_.snapshot().desktop;
  layout->addWidget(secondaryLabel(QString::fromStdString(setupIntro(desktop))));

  screen_ = new PermissionStepView(1, QStringLiteral("Screen capture"),
                                   QStringLiteral("So your phone can see the screen."), [this, desktop] {
                                     explain(QStringLiteral("Screen capture"), screenAccessHelp(desktop));
                                   });
  input_ = new PermissionStepView(
      2, QStringLiteral("Input"),
      QStringLiteral("So taps and typing on your phone move the mouse and press keys."),
      [this, desktop] { explain(QStringLiteral("Input"), inputAccessHelp(desktop)); });
  layout->addWidget(screen_);
  layout->addWidget(input_);

  // QLabel's automatic text format detects the <b> tag, so "Allowed" shows in bold.
  layout->addWidget(secondaryLabel(QStringLiteral(
      "Nimbrel checks the display every few seconds: each step turns to <b>Allowed</b> by "
      "itself once it works.")));

  auto* buttons = new QHBoxLayout;
  relaunch_ = new QPushButton(QStringLiteral("Relaunch Nimbrel"));
  relaunch_->setToolTip(QStringLiteral("Starts Nimbrel again, on the display it was started on"));
  next_ = new QPushButton(QStringLiteral("Next: Add Your Phone"));
  // The default flag gives Next the accent look from applyTheme's QPushButton:default rule.
  next_->setDefault(true);
  buttons->addStretch();
  buttons->addWidget(relaunch_);
  buttons->addWidget(next_);
  layout->addLayout(buttons);

  connect(relaunch_, &QPushButton::clicked, this, [this] { actions_.relaunch(); });
  connect(next_, &QPushButton::clicked, this, [this] {
    close();
    actions_.openWindow(WindowKind::pairing);
  });
  connect(&model_, &HostModel::changed, this, &SetupWindow::refresh);
  // Sets the steps from the current snapshot at once rather than waiting for the first change
  // signal.
  refresh();
}

void SetupWindow::refresh() {
  const HostSnapshot& host = model_.snapshot();
  screen_->setGranted(host.screenOK);
  input_->setGranted(host.inputOK);
}

void SetupWindow::explain(const QString& title, const std::string& help) {
  // X11 has nothing to grant: say what is missing and how to get it, then look again.
  auto* box = new QMessageBox(QMessageBox::Information, title, QString::fromStdString(help),
                              QMessageBox::Ok, this);
  // open() returns at once, so the box frees itself on close, and refreshPermissions runs
  // immediately rather than after the box is dismissed.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
  model_.refreshPermissions();
}

}  // namespace nimbrel::ui
