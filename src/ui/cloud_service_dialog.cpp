/*
 * Builds the dialog that edits the address of the cloud service and hands it to the HostModel. The
 * field starts from the model's current snapshot. save() runs checkCloudAddress on the typed text:
 * a problem is shown in an orange label under the field and the dialog stays open, otherwise the
 * returned url goes to the model and the dialog closes.
 */
#include "ui/cloud_service_dialog.hpp"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/cloud_address.hpp"
#include "ui/host_model.hpp"
#include "ui/theme.hpp"

namespace nimbrel::ui {

CloudServiceDialog::CloudServiceDialog(HostModel& model, QWidget* parent)
    : QDialog(parent), model_(model) {
  setWindowTitle(QStringLiteral("Cloud Service"));
  auto* layout = new QVBoxLayout(this);
  auto* title = new QLabel(QStringLiteral("Cloud service address"));
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  layout->addWidget(title);
  layout->addWidget(secondaryLabel(QStringLiteral(
      "This computer enrols with this service to be reachable from anywhere. Change it to use "
      "a service you run yourself; the computer then leaves its current account and shows a "
      "new QR code.")));
  // The field is filled once, from the snapshot at construction, and does not follow later
  // snapshots.
  field_ = new QLineEdit(QString::fromStdString(model.snapshot().cloudService));
  field_->setPlaceholderText(QStringLiteral("https://cloud.example.org"));
  field_->setMinimumWidth(360);
  layout->addWidget(field_);
  problem_ = secondaryLabel(QString(), true);
  QPalette warning = problem_->palette();
  warning.setColor(QPalette::WindowText, kOrange);
  problem_->setPalette(warning);
  // The label stays hidden until save() finds a problem.
  problem_->hide();
  layout->addWidget(problem_);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
  // The box's accepted() signal is left unconnected, so this button can close the dialog only
  // through save() and its check. Being the default button, it also takes Enter.
  QPushButton* saveButton = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
  saveButton->setDefault(true);
  connect(saveButton, &QPushButton::clicked, this, &CloudServiceDialog::save);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  layout->addWidget(buttons);
  applyTheme(this);
}

void CloudServiceDialog::save() {
  const CloudAddress address = checkCloudAddress(field_->text().toStdString());
  if (!address.problem.empty()) {
    problem_->setText(QString::fromStdString(address.problem));
    problem_->show();
    // Lets the dialog grow to make room for the message that was just shown.
    adjustSize();
    return;
  }
  // The comparison uses the checked url rather than the typed text, so saving the address already
  // in use makes no call to the model.
  if (address.url != model_.snapshot().cloudService) model_.setCloudService(address.url);
  accept();
}

}  // namespace nimbrel::ui
