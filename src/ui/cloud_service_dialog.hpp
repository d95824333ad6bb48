#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;

namespace nimbrel::ui {

class HostModel;

// "Cloud Service…": the address of the service this computer enrols with to be reachable from
// anywhere, for people who run their own. The address is checked before it is saved (https,
// or plain http to this computer); a problem is said under the field and nothing changes.
class CloudServiceDialog : public QDialog {
  Q_OBJECT

 public:
  explicit CloudServiceDialog(HostModel& model, QWidget* parent = nullptr);

  QLineEdit* field() const { return field_; }
  QLabel* problem() const { return problem_; }
  // Checks the field; saves and closes when it holds a usable address.
  void save();

 private:
  HostModel& model_;
  QLineEdit* field_;
  QLabel* problem_;
};

}  // namespace nimbrel::ui
