/*
 * Holds the shared look. applyTheme puts the palette and one style sheet on a root widget, and
 * every button, field and check box below it inherits them; the object names "warning" and "flat"
 * select the button variants. The helpers turn colours into labels and style-sheet text, and
 * StatusRowView pairs a painted mark with a wrapping label for one status line.
 */
#include "ui/theme.hpp"

#include <QHBoxLayout>
#include <QPainter>

namespace nimbrel::ui {

void applyTheme(QWidget* root) {
  // Without auto-fill, the palette's Window colour would not be painted behind the root.
  root->setAutoFillBackground(true);
  QPalette palette = root->palette();
  palette.setColor(QPalette::Window, kCanvas);
  palette.setColor(QPalette::WindowText, kText);
  palette.setColor(QPalette::Highlight, kAccent);
  palette.setColor(QPalette::Link, kAccent);
  root->setPalette(palette);
  // %1 text, %2 border, %3 surface, %4 hover, %5 accent, %6 warning.
  root->setStyleSheet(
      QStringLiteral(
          "QPushButton { border: 1px solid %2; border-radius: 13px; padding: 5px 14px;"
          " background: %3; color: %1; min-height: 16px; }"
          "QPushButton:hover { background: %4; }"
          "QPushButton:default { background: %5; color: %3; border-color: %5; }"
          "QPushButton#warning { background: %6; color: %3; border-color: %6;"
          " font-weight: 600; }"
          "QPushButton#flat { border: none; background: transparent; text-align: left;"
          " padding: 4px 2px; color: %1; }"
          "QPushButton#flat:hover { color: %5; }"
          "QToolButton { border: none; padding: 4px 6px; color: %1; }"
          "QLineEdit { border: 1px solid %2; border-radius: 6px; padding: 3px 6px;"
          " background: %3; }"
          "QCheckBox { spacing: 8px; }")
          .arg(kText.name(), kBorder.name(), kSurface.name(), kHover.name(), kAccent.name(),
               kOrange.name()));
}

// With `small`, the font is scaled to 85%; for example, a 10 pt font becomes 8.5 pt.
QLabel* secondaryLabel(const QString& text, bool small) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, kSecondary);
  label->setPalette(palette);
  if (small) {
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
  }
  return label;
}

// The device mark shares the green of a green dot, and greyDot (or any value not listed) falls
// through to kMuted.
QColor markColour(StatusRow::Mark mark) {
  switch (mark) {
    case StatusRow::Mark::greenDot:
    case StatusRow::Mark::device:
      return kGreen;
    case StatusRow::Mark::orangeDot:
      return kOrange;
    case StatusRow::Mark::greyDot:
      break;
  }
  return kMuted;
}

QString cssColour(const QColor& colour) {
  return QStringLiteral("color: %1;").arg(colour.name());
}

namespace {

class Mark : public QWidget {
 public:
  explicit Mark(StatusRow::Mark mark) : mark_(mark) { setFixedSize(14, 14); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(markColour(mark_));
    // The phone's body is 8×13 inside the 14×14 widget, and its white screen is drawn over it with
    // a smaller rectangle.
    if (mark_ == StatusRow::Mark::device) {
      // A small phone: a rounded body with a light screen.
      painter.drawRoundedRect(QRectF(3, 0.5, 8, 13), 2, 2);
      painter.setBrush(Qt::white);
      painter.drawRect(QRectF(4.5, 2.5, 5, 8));
    } else {
      // The plain dot is 8×8, placed at (3, 3) so that it is centred in the 14×14 widget.
      painter.drawEllipse(QRectF(3, 3, 8, 8));
    }
  }

 private:
  StatusRow::Mark mark_;
};

}  // namespace

StatusRowView::StatusRowView(const StatusRow& row, QWidget* parent)
    : QWidget(parent), row_(row), text_(new QLabel(QString::fromStdString(row.text))) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 1, 0, 1);
  layout->setSpacing(8);
  // Aligning the mark to the top keeps it beside the first line when the text wraps onto several
  // lines.
  layout->addWidget(new Mark(row.mark), 0, Qt::AlignTop | Qt::AlignLeft);
  text_->setWordWrap(true);
  layout->addWidget(text_, 1);
}

QString StatusRowView::text() const { return text_->text(); }

}  // namespace nimbrel::ui
