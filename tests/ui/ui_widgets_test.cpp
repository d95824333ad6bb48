// The tray application's views under Qt's offscreen platform, fed scripted snapshots.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QSvgRenderer>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zbar.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <fstream>
#include <thread>

#include "app/host_controller.hpp"
#include "main/controller_model.hpp"
#include "platform/user_manager.hpp"
#include "platform/user_settings.hpp"
#include "support/temp_dir.hpp"
#include "ui/fake_host_model.hpp"
#include "ui/mascot.hpp"
#include "ui/menu_panel.hpp"
#include "app/pairing_link.hpp"
#include "ui/pairing_window.hpp"
#include "ui/qr_code.hpp"
#include "ui/setup_window.hpp"
#include "ui/theme.hpp"
#include "ui/tray_app.hpp"
#include "ui/window_manager.hpp"

namespace nimbrel::ui {
namespace {

using test::FakeHostModel;
using test::scriptedHost;

class UiTest : public ::testing::Test {
 protected:
  UiTest() {
    model.publish(scriptedHost());
    actions.openWindow = [this](WindowKind kind) { opened.push_back(kind); };
    actions.quit = [this] { ++quits; };
    actions.relaunch = [] {};
  }

  // The views asked the model to remember that pairing was done.
  bool pairedOnce() const {
    return std::count(model.calls.begin(), model.calls.end(), "markPairedOnce") > 0;
  }

  test::TempDir dir;
  FakeHostModel model;
  AppActions actions;
  std::vector<WindowKind> opened;
  int quits = 0;
};

// Collects the text of each StatusRowView that is a direct child of the status rows container, in
// the order findChildren returns them. Rows nested deeper are skipped, and the order test compares
// this sequence as it stands.
std::vector<std::string> rowTexts(const MenuPanel& panel) {
  std::vector<std::string> texts;
  for (auto* row : panel.statusRows()->findChildren<StatusRowView*>(Qt::FindDirectChildrenOnly)) {
    texts.push_back(row->text().toStdString());
  }
  return texts;
}

// What zbar reads from the widget as drawn.
std::vector<std::string> decodeQr(QWidget& widget) {
  // Grayscale8 gives one byte per pixel, which is what zbar's Y800 format expects. Rows are copied
  // one at a time because Qt pads each scanline to a 4-byte boundary: a 261-pixel-wide grab has
  // 264 bytes per line, and copying only width bytes packs the rows tightly.
  const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_Grayscale8);
  std::vector<unsigned char> pixels;
  for (int y = 0; y < image.height(); ++y) {
    const uchar* row = image.constScanLine(y);
    pixels.insert(pixels.end(), row, row + image.width());
  }
  zbar::ImageScanner scanner;
  // Every symbology is switched off and then QR alone is switched back on, so other barcode-like
  // patterns in the grab are never reported.
  scanner.set_config(zbar::ZBAR_NONE, zbar::ZBAR_CFG_ENABLE, 0);
  scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_ENABLE, 1);
  scanner.set_config(zbar::ZBAR_QRCODE, zbar::ZBAR_CFG_BINARY, 1);  // the bytes, not a guess
  // zimage reads from the pixels buffer without taking ownership, so pixels must stay alive until
  // the scan and the symbol loop are done, as they do here.
  zbar::Image zimage(image.width(), image.height(), "Y800", pixels.data(), pixels.size());
  scanner.scan(zimage);
  std::vector<std::string> found;
  // Each decoded symbol is collected. An unreadable image yields an empty vector, so a test
  // expecting a one-element vector fails instead of passing by accident.
  for (auto symbol = zimage.symbol_begin(); symbol != zimage.symbol_end(); ++symbol) {
    found.push_back(symbol->get_data());
  }
  return found;
}

TEST_F(UiTest, PanelStatusRowsFollowTheModelInOrder) {
  TrayActions shared(model, actions);
  MenuPanel panel(model, shared);
  EXPECT_EQ(rowTexts(panel),
            (std::vector<std::string>{
                "Ready on this network",
                "Not in an account yet: scan the QR code to reach it from anywhere"}));
  // With a failed listener, the ready row gives way to the failure text, the account row stays,
  // and one "Connected:" row is added for each session, in the order of sessions.
  HostSnapshot next = scriptedHost();
  next.listenerState = ListenerState::failed("bad port 70000");
  next.sessions = {"relay", "direct:10.0.0.7"};
  model.publish(next);
  EXPECT_EQ(rowTexts(panel), (std::vector<std::string>{
                                 "Local network: failed: bad port 70000",
                                 "Not in an account yet: scan the QR code to reach it from anywhere",
                                 "Connected: relay", "Connected: direct:10.0.0.7"}));
}

TEST_F(UiTest, EnrolledOnlyItemsAndPermissionButton) {
  TrayActions shared(model, actions);
  MenuPanel panel(model, shared);
  // isVisible is only true once the widget's window is shown, so the panel is shown before any
  // visibility checks.
  panel.show();
  EXPECT_FALSE(panel.keepAwakeBox()->isVisible());
  EXPECT_FALSE(panel.leaveAction()->isVisible());
  EXPECT_FALSE(panel.finishSetupButton()->isVisible());

  // Enrolling with screenOK false should reveal the keep-awake box, the leave action and the
  // finish-setup button.
  HostSnapshot next = scriptedHost();
  next.enrolled = true;
  next.keepAwake = false;
  next.screenOK = false;
  model.publish(next);
  EXPECT_TRUE(panel.keepAwakeBox()->isVisible());
  EXPECT_FALSE(panel.keepAwakeBox()->isChecked());
  EXPECT_TRUE(panel.leaveAction()->isVisible());
  EXPECT_TRUE(panel.finishSetupButton()->isVisible());

  // Each click records the opposite of the published state: the box is unchecked, so the click
  // asks for "on".
  panel.keepAwakeBox()->click();
  panel.openAtLoginBox()->click();
  EXPECT_EQ(model.calls, (std::vector<std::string>{"keepAwake on", "openAtLogin on"}));
  // Finishing setup does not open anything itself. It goes through actions.openWindow, which the
  // fixture records.
  panel.finishSetupButton()->click();
  EXPECT_EQ(opened, (std::vector<WindowKind>{WindowKind::setup}));
}

// A box shows what was saved, not what was clicked: until the host reports the change made,
// the box stays as it was, and a change that failed says why.
TEST_F(UiTest, SettingBoxesShowWhatWasSavedAndAFailureSaysSo) {
  TrayActions shared(model, actions);
  MenuPanel panel(model, shared);
  panel.show();
  HostSnapshot host = scriptedHost();
  host.enrolled = true;
  host.keepAwake = true;
  model.publish(host);
  EXPECT_FALSE(panel.settingsProblem()->isVisible());

  // The scripted host has open-at-login off and the fixture publishes keep-awake on, so the two
  // clicks ask for "on" and "off".
  panel.openAtLoginBox()->click();
  panel.keepAwakeBox()->click();
  EXPECT_EQ(model.calls, (std::vector<std::string>{"openAtLogin on", "keepAwake off"}));
  // The test publishes no new snapshot here, so both boxes keep the published values even though
  // they were clicked.
  EXPECT_FALSE(panel.openAtLoginBox()->isChecked());
  EXPECT_TRUE(panel.keepAwakeBox()->isChecked());

  // The failure text is shown word for word in the problem label. The box stays unchecked because
  // launchAtLogin is still false.
  host.settingsProblem = "Couldn't change Open at Login: cannot write /ro/nimbrel.desktop";
  model.publish(host);
  EXPECT_FALSE(panel.openAtLoginBox()->isChecked());
  EXPECT_TRUE(panel.settingsProblem()->isVisible());
  EXPECT_EQ(panel.settingsProblem()->text().toStdString(), host.settingsProblem);

  // Clearing the problem and publishing launchAtLogin true checks the box and hides the label in a
  // single snapshot.
  host.settingsProblem.clear();
  host.launchAtLogin = true;
  model.publish(host);
  EXPECT_TRUE(panel.openAtLoginBox()->isChecked());
  EXPECT_FALSE(panel.settingsProblem()->isVisible());
}

TEST_F(UiTest, RenameRowSavesEvenAnUnchangedName) {
  TrayActions shared(model, actions);
  MenuPanel panel(model, shared);
  panel.show();
  EXPECT_FALSE(panel.renameRow()->isVisible());
  // Renaming starts with the field filled from the published name, "Studio" in the scripted host.
  panel.startRenaming();
  ASSERT_TRUE(panel.renameRow()->isVisible());
  EXPECT_EQ(panel.renameField()->text(), "Studio");
  // Saving the unchanged name still sends a rename call, and the row closes afterwards.
  panel.saveButton()->click();
  EXPECT_EQ(model.calls, (std::vector<std::string>{"rename Studio"}));
  EXPECT_FALSE(panel.renameRow()->isVisible());

  panel.startRenaming();
  panel.renameField()->setText("Attic");
  // Return in the field saves just as the Save button does.
  QTest::keyClick(panel.renameField(), Qt::Key_Return);
  EXPECT_EQ(model.calls.back(), "rename Attic");
  EXPECT_FALSE(panel.renameRow()->isVisible());
}

// Leaving the account and replacing the pairing key cannot be undone: each is asked first,
// from the More menu's action, and only the destructive answer makes the change.
TEST_F(UiTest, ChangesThatCannotBeUndoneAskFirst) {
  TrayActions shared(model, actions);
  MenuPanel panel(model, shared);
  const struct {
    QAction* action;
    const char* question;
    const char* detail;
    const char* call;
  } cases[] = {
      {shared.leaveAccount(), "Remove this computer from your account?",
       "It won't be reachable from anywhere until you scan its QR code again. It still works on "
       "your home network.",
       "leaveAccount"},
      {shared.newPairingKey(), "Make a new pairing key?",
       "Every phone, tablet and browser paired with this computer must pair again with the new "
       "QR code or link, and sessions open now end. Do this when a pairing link or a paired "
       "device may have reached someone else.",
       "newPairingKey"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(panel.moreMenu()->actions().contains(c.action)) << c.call;
    // Each action is tried twice, declining first and then confirming. The call log is cleared
    // each round so only that round's calls are compared.
    for (const bool confirm : {false, true}) {
      model.calls.clear();
      c.action->trigger();
      QMessageBox* box = panel.confirmation();
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->text(), c.question);
      EXPECT_EQ(box->informativeText(), c.detail);
      // Nothing may be called while the question is open. The change waits for the answer.
      EXPECT_TRUE(model.calls.empty());
      QAbstractButton* button = nullptr;
      // The button is chosen by role: the destructive one to confirm, a non-destructive one to
      // decline. If there are several non-destructive buttons, the last one wins.
      for (QAbstractButton* candidate : box->buttons()) {
        const bool destructive = box->buttonRole(candidate) == QMessageBox::DestructiveRole;
        if (destructive == confirm) button = candidate;
      }
      ASSERT_NE(button, nullptr);
      button->click();
      // The closed box goes once deferred deletions run; the next question is a new box.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      // Declining must leave the log empty. Confirming must record exactly the one call for that
      // case.
      EXPECT_EQ(model.calls, confirm ? std::vector<std::string>{c.call} : std::vector<std::string>{})
          << c.call;
    }
  }
}

// The cloud service's address is checked before anything changes: a refused address says why
// under the field and the dialog stays; a usable one is handed on as the URL to keep.
TEST_F(UiTest, TheCloudServiceAddressIsCheckedBeforeItIsSaved) {
  // The address is published before the panel exists, so the dialog opens filled with it.
  HostSnapshot host = test::scriptedHost();
  host.cloudService = "https://api.nimbrel.invalid";
  model.publish(host);
  TrayActions shared(model, actions);
  MenuPanel panel(model, shared);
  ASSERT_TRUE(panel.moreMenu()->actions().contains(shared.cloudService()));
  shared.cloudService()->trigger();
  CloudServiceDialog* dialog = panel.cloudDialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->field()->text(), "https://api.nimbrel.invalid");
  // A plain http address is refused: no call reaches the model and the problem text mentions
  // https.
  dialog->field()->setText("http://cloud.example.org");
  dialog->save();
  EXPECT_TRUE(model.calls.empty());
  // isHidden is checked rather than isVisible, because it reports the label's own hidden state
  // whether or not the dialog is on screen.
  EXPECT_FALSE(dialog->problem()->isHidden());
  EXPECT_TRUE(dialog->problem()->text().contains("https://")) << dialog->problem()->text().toStdString();
  dialog->field()->setText(" cloud.example.org/ ");
  dialog->save();
  EXPECT_EQ(model.calls, std::vector<std::string>{"cloudService https://cloud.example.org"});
  EXPECT_FALSE(dialog->isVisible());
}

TEST_F(UiTest, QuitAndAddDevice) {
  TrayActions shared(model, actions);
  MenuPanel panel(model, shared);
  // The buttons are found by their text. Each click goes through the fixture's actions, so
  // quitting only increments quits.
  for (QPushButton* button : panel.findChildren<QPushButton*>()) {
    if (button->text() == "Quit Nimbrel") button->click();
    if (button->text() == "Add Phone or Tablet…") button->click();
  }
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(opened, (std::vector<WindowKind>{WindowKind::pairing}));
}

TEST_F(UiTest, PairingAccountLineInItsThreeCases) {
  PairingWindow window(model, actions);
  struct Case {
    bool enrolled;
    std::string account;
    std::optional<std::string> claim;
    std::string text;
  };
  // Enrolled shows the account with the seal. Not enrolled with no claim code says the cloud is
  // unreachable. A claim code turns the line into a scan prompt.
  const Case cases[] = {
      {true, "ana@example.org", std::nullopt, "In your Nimbrel account (ana@example.org)"},
      {false, "", std::nullopt, "Works on this network. Nimbrel Cloud is unreachable right now"},
      {false, "", "K7Q2", "Scan it while signed in to the Nimbrel app"},
  };
  for (const Case& c : cases) {
    HostSnapshot next = scriptedHost();
    next.enrolled = c.enrolled;
    next.account = c.account;
    next.claimCode = c.claim;
    model.publish(next);
    const QString shown = window.accountLabel()->text();
    EXPECT_TRUE(shown.contains(QString::fromStdString(c.text))) << shown.toStdString();
    // The check-mark entity must appear only in the enrolled case.
    EXPECT_EQ(shown.contains("&#10004;"), c.enrolled) << shown.toStdString();  // the green seal
  }
}

TEST_F(UiTest, CopyPutsExactlyTheLinkOnTheClipboardAndRemembersPairing) {
  // Created on the heap with WA_DeleteOnClose, so close() itself destroys the window and nothing
  // deletes it a second time.
  auto* window = new PairingWindow(model, actions);
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->show();
  EXPECT_FALSE(pairedOnce());
  window->copyButton()->click();
  // The clipboard must hold the pairing link byte for byte, with nothing added around it.
  EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString(),
            scriptedHost().pairingLink);
  EXPECT_EQ(window->copyButton()->text(), "Copied");
  EXPECT_TRUE(pairedOnce());
  window->close();
}

TEST_F(UiTest, ClosingThePairingWindowDoesNotRememberPairingButDoneDoes) {
  {
    // The inner scope destroys the first window before the second is built. Closing it without
    // Done must not mark pairing.
    PairingWindow window(model, actions);
    window.show();
    window.close();
    EXPECT_FALSE(pairedOnce());
  }
  PairingWindow window(model, actions);
  window.show();
  window.doneButton()->click();
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(pairedOnce());

  // Return presses Done.
  model.calls.clear();
  PairingWindow byKey(model, actions);
  byKey.show();
  // The key click only reaches the default button once the window is active, so the test waits up
  // to 5 seconds for that.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&byKey, 5000));
  QTest::keyClick(&byKey, Qt::Key_Return);
  EXPECT_FALSE(byKey.isVisible());
  EXPECT_TRUE(pairedOnce());
}

TEST_F(UiTest, QrCodeEncodesTheLinkAndFollowsANewClaimCode) {
  PairingWindow window(model, actions);
  window.show();
  // decodeQr grabs the widget as it is drawn now, so this checks the picture on screen rather than
  // the stored link.
  EXPECT_EQ(decodeQr(*window.qr()), std::vector<std::string>{scriptedHost().pairingLink});

  HostSnapshot next = scriptedHost();
  next.claimCode = "ZZ99-AB12";
  next.pairingLink = "nimbrel://pair?v=1&id=0123456789abcdef&c=ZZ99-AB12";
  // Publishing a new link redraws the same QR widget with no action from the user.
  model.publish(next);
  EXPECT_EQ(decodeQr(*window.qr()), std::vector<std::string>{next.pairingLink});
}

// For a device without the app: the same window shows the browser link, and Copy copies it.
TEST_F(UiTest, PairingWindowSwitchesToTheBrowserLinkAndBack) {
  PairingWindow window(model, actions);
  window.show();
  // The browser link is derived from the pairing link. The test only requires that it start with
  // the scripted host's http address and a v=1 fragment.
  const std::string browser = browserLink(scriptedHost().pairingLink);
  ASSERT_TRUE(browser.starts_with("http://192.168.1.20:7300/#v=1&")) << browser;
  ASSERT_TRUE(window.switchButton()->isVisible());
  // Copying first sets the pairing link's button to "Copied". After the switch the label must
  // start fresh for the browser link.
  window.copyButton()->click();
  window.switchButton()->click();
  EXPECT_EQ(decodeQr(*window.qr()), std::vector<std::string>{browser});
  EXPECT_FALSE(window.accountLabel()->isVisible());
  EXPECT_EQ(window.copyButton()->text(), "Copy Browser Link");  // not the other link's "Copied"
  window.copyButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString(), browser);

  // A new claim code changes the browser link as well.
  HostSnapshot next = scriptedHost();
  // Changing the pairing link must also change the browser QR, because it is derived again from
  // each new snapshot.
  next.pairingLink += "X";
  model.publish(next);
  EXPECT_EQ(decodeQr(*window.qr()), std::vector<std::string>{browserLink(next.pairingLink)});

  // Switching back restores the pairing QR, the account line and the pairing copy label.
  window.switchButton()->click();
  EXPECT_EQ(decodeQr(*window.qr()), std::vector<std::string>{next.pairingLink});
  EXPECT_TRUE(window.accountLabel()->isVisible());
  EXPECT_EQ(window.copyButton()->text(), "Copy Pairing Link");
}

TEST(QrRendering, ModulesAreSharpWholePixelBlocksOnAWhiteMargin) {
  const std::string link = scriptedHost().pairingLink;
  const QrMatrix matrix = encodeQr(link);
  ASSERT_GT(matrix.width, 20);
  for (const int target : {260, 520}) {
    const QImage image = renderQr(matrix, target, 12);
    // The image is the target plus a 12-pixel margin on each side, and the code sits centred
    // inside the target. For example, if qrModuleScale gave 8 for a 29-module matrix at 260, the
    // code would span 232 pixels and start at offset 12 + 28 / 2 = 26.
    const int scale = qrModuleScale(matrix.width, target);
    const int offset = 12 + (target - matrix.width * scale) / 2;
    EXPECT_EQ(image.width(), target + 24);
    int mismatches = 0;
    // Every pixel of every module has the module's colour: no smoothing anywhere.
    for (int y = 0; y < matrix.width * scale; ++y) {
      for (int x = 0; x < matrix.width * scale; ++x) {
        const bool dark = qGray(image.pixel(offset + x, offset + y)) < 128;
        const int value = qGray(image.pixel(offset + x, offset + y));
        // A pixel counts as a mismatch when its darkness disagrees with its module, or when it is
        // any grey other than pure black or white, which is what smoothing would produce.
        mismatches += dark != matrix.at(x / scale, y / scale) || (value != 0 && value != 255);
      }
    }
    EXPECT_EQ(mismatches, 0) << target;
    // The first row and the first column lie wholly in the margin and must be white. The loop
    // reuses the image width for both, since the image is square.
    for (int i = 0; i < image.width(); ++i) {
      EXPECT_EQ(qGray(image.pixel(i, 0)), 255);
      EXPECT_EQ(qGray(image.pixel(0, i)), 255);
    }
  }
  // An empty string encodes to a matrix of width 0.
  EXPECT_EQ(encodeQr("").width, 0);
}

TEST_F(UiTest, SetupRowsTurnAllowedWhenTheFlagsChange) {
  HostSnapshot next = scriptedHost();
  next.screenOK = false;
  next.inputOK = false;
  model.publish(next);
  // The window is built after the snapshot with both permissions missing, so it starts with two
  // Allow buttons.
  SetupWindow window(model, actions);
  window.show();
  EXPECT_TRUE(window.screenStep()->allowButton()->isVisible());
  EXPECT_TRUE(window.inputStep()->allowButton()->isVisible());

  // Granting screen access turns only the screen row to allowed. The input row keeps its button.
  next.screenOK = true;
  model.publish(next);
  EXPECT_TRUE(window.screenStep()->allowedLabel()->isVisible());
  EXPECT_FALSE(window.screenStep()->allowButton()->isVisible());
  EXPECT_TRUE(window.inputStep()->allowButton()->isVisible());

  // The input button asks the model to check permissions again and shows a message that names
  // XTEST, the X11 extension for synthetic input.
  window.inputStep()->allowButton()->click();  // explains, and looks again
  EXPECT_EQ(model.calls, std::vector<std::string>{"refreshPermissions"});
  auto* box = window.findChild<QMessageBox*>();
  ASSERT_NE(box, nullptr);
  EXPECT_TRUE(box->text().contains("XTEST"));

  next.inputOK = true;
  model.publish(next);
  EXPECT_TRUE(window.inputStep()->granted());
  EXPECT_FALSE(window.inputStep()->allowButton()->isVisible());
}

TEST_F(UiTest, OneWindowPerKind) {
  WindowManager windows(model, actions);
  QWidget* pairing = windows.open(WindowKind::pairing);
  // Opening a kind that is already open returns the existing window instead of a second one.
  EXPECT_EQ(windows.open(WindowKind::pairing), pairing);  // twice: the same window
  EXPECT_EQ(pairing->windowTitle(), "Add Your Phone");
  QWidget* setup = windows.open(WindowKind::setup);
  EXPECT_NE(setup, pairing);
  EXPECT_EQ(setup->windowTitle(), "Set Up Nimbrel");
  // With both windows open, anyOpen returns the pairing window.
  EXPECT_EQ(windows.anyOpen(), pairing);

  // The destroyed signal is spied on to prove the closed window is actually deleted, and not
  // merely hidden, before the manager is expected to forget it.
  QSignalSpy gone(setup, &QObject::destroyed);
  setup->close();
  // Closed windows go by deferred deletion, which only a return to the event loop delivers.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_EQ(gone.count(), 1);
  EXPECT_EQ(windows.window(WindowKind::setup), nullptr);
  EXPECT_NE(windows.open(WindowKind::setup), nullptr);  // closed: a new one
}

TEST_F(UiTest, LaunchOpensWhatTheFirstSnapshotCallsFor) {
  struct Case {
    bool showPairing, screenOK, enrolled, pairedOnce;
    LaunchWindow expected;
  };
  // showPairing true opens pairing whatever the snapshot says. screenOK false opens setup. When
  // enrolled or already paired, nothing opens. A host that is neither enrolled nor paired opens
  // pairing.
  const Case cases[] = {
      {true, true, true, true, LaunchWindow::pairing},
      {false, false, false, false, LaunchWindow::setup},
      {false, true, true, false, LaunchWindow::none},
      {false, true, false, true, LaunchWindow::none},
      {false, true, false, false, LaunchWindow::pairing},
  };
  for (const Case& c : cases) {
    FakeHostModel fresh;  // no snapshot yet: the launch waits for the first
    TrayApp tray(fresh, actions);
    QSignalSpy launched(&tray, &TrayApp::launched);
    // Launching before any snapshot must emit nothing. The first publish decides the outcome.
    tray.launch(c.showPairing);
    EXPECT_EQ(launched.count(), 0);
    HostSnapshot first = scriptedHost();
    first.screenOK = c.screenOK;
    first.enrolled = c.enrolled;
    first.pairedOnce = c.pairedOnce;
    fresh.publish(first);
    ASSERT_EQ(launched.count(), 1);
    EXPECT_EQ(launched.at(0).at(0).value<LaunchWindow>(), c.expected);
    QWidget* pairing = tray.windows().window(WindowKind::pairing);
    QWidget* setup = tray.windows().window(WindowKind::setup);
    // Only the window that was decided on may exist afterwards. The other kind is never created.
    EXPECT_EQ(pairing != nullptr, c.expected == LaunchWindow::pairing);
    EXPECT_EQ(setup != nullptr, c.expected == LaunchWindow::setup);
    // A second snapshot must not launch again.
    fresh.publish(scriptedHost());
    EXPECT_EQ(launched.count(), 1);  // once only
  }
}

TEST_F(UiTest, TrayIconAndContextMenuFollowTheModel) {
  TrayApp tray(model, actions);
  // With the scripted host, the icon is idle.
  EXPECT_EQ(tray.iconState(), TrayIconState::idle);
  HostSnapshot next = scriptedHost();
  // One session while enrolled makes the icon connected, and the context menu carries the session
  // row and the enrolled-only items.
  next.sessions = {"relay"};
  next.enrolled = true;
  model.publish(next);
  EXPECT_EQ(tray.iconState(), TrayIconState::connected);
  QStringList texts;
  for (QAction* action : tray.contextMenu().actions()) texts << action->text();
  EXPECT_TRUE(texts.contains("Connected: relay"));
  EXPECT_TRUE(texts.contains("Remove from Nimbrel Account…"));
  EXPECT_TRUE(texts.contains("Keep Computer Awake for Remote Access"));
  // Missing input permission turns the icon to warning even with a session open, and the tooltip
  // says permissions are needed.
  next.inputOK = false;
  model.publish(next);
  EXPECT_EQ(tray.iconState(), TrayIconState::warning);
  EXPECT_TRUE(tray.icon().toolTip().contains("permissions needed"));
}

// One action behind each item: the panel and the context menu cannot differ in a label, a mark
// or whether the item is there, and an item does the same from either.
TEST_F(UiTest, PanelAndContextMenuShareTheirActions) {
  TrayApp tray(model, actions);
  const QList<QAction*> inMenu = tray.contextMenu().actions();
  // The same QAction pointers, not look-alikes, must appear in both menus. That is what keeps
  // their labels and checks identical.
  for (QAction* action : tray.panel().moreMenu()->actions()) EXPECT_TRUE(inMenu.contains(action));
  QAction* leave = tray.actions().leaveAccount();
  ASSERT_TRUE(inMenu.contains(leave));
  EXPECT_FALSE(leave->isVisible());  // not enrolled

  HostSnapshot next = scriptedHost();
  next.enrolled = true;
  next.keepAwake = false;
  model.publish(next);
  tray.panel().show();
  EXPECT_TRUE(leave->isVisible());
  EXPECT_TRUE(tray.panel().keepAwakeBox()->isVisible());
  // A change asked for in the menu shows in the panel once it is saved, not before.
  tray.actions().keepAwake()->trigger();
  EXPECT_EQ(model.calls, (std::vector<std::string>{"keepAwake on"}));
  EXPECT_FALSE(tray.panel().keepAwakeBox()->isChecked());
  next.keepAwake = true;
  model.publish(next);
  EXPECT_TRUE(tray.actions().keepAwake()->isChecked());
  EXPECT_TRUE(tray.panel().keepAwakeBox()->isChecked());

  // Renaming from the menu opens the panel at its rename row.
  tray.panel().hide();
  tray.actions().rename()->trigger();
  EXPECT_TRUE(tray.panel().isVisible());
  EXPECT_TRUE(tray.panel().renameRow()->isVisible());
  EXPECT_EQ(tray.panel().renameField()->text(), "Studio");
}

TEST(MascotArt, EveryPoseAndIconRendersWithItsLabel) {
  // Each integer from 0 through Pose::travel is cast to a Pose, and each one must render with the
  // mascot label and a valid SVG resource.
  for (int pose = 0; pose <= static_cast<int>(Pose::travel); ++pose) {
    Mascot mascot(static_cast<Pose>(pose), 52);
    EXPECT_EQ(mascot.accessibleName().toStdString(), kMascotLabel);
    EXPECT_TRUE(QSvgRenderer(poseResource(static_cast<Pose>(pose))).isValid()) << pose;
  }
  for (const TrayIconState state :
       {TrayIconState::idle, TrayIconState::connected, TrayIconState::warning}) {
    // Drawn, not blank: a good share of the 22-pixel square is covered.
    const QImage image = trayIcon(state).pixmap(22, 22).toImage();
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) opaque += qAlpha(image.pixel(x, y)) > 128;
    }
    // More than a third of the square, 161 of 484 pixels, must have alpha above 128.
    EXPECT_GT(opaque, 22 * 22 / 3) << static_cast<int>(state);
  }
}

// The real controller in a dry run: a claim code it learns reaches the pairing window.
TEST_F(UiTest, ControllerChangesReachTheWindows) {
  // The home override points user files at the temporary folder. It is cleared at the end so later
  // tests see the real home.
  setHomeOverride(dir.path());
  boost::asio::io_context io;
  // The work guard keeps io.run() from returning while the controller is idle. The single-thread
  // pool takes the controller's second executor.
  auto work = boost::asio::make_work_guard(io);
  boost::asio::thread_pool workers(1);
  std::thread thread([&io] { io.run(); });

  ControllerModel real;
  HostController::Services services;
  // The second value, false, shows up as inputOK false in the snapshot, yet needsPermissions is
  // false for this dry-run snapshot.
  services.desktopAccess = [] { return HostController::DesktopAccess{true, false}; };
  services.settingsPath = dir / "settings.json";
  // Where no entry can be written: its folder would have to be inside a file.
  { std::ofstream(dir / "not-a-folder") << "x"; }
  // Any attempt to write this entry fails, which drives the open-at-login failure checked below.
  services.autostartEntry = dir / "not-a-folder" / "autostart.desktop";
  // Never the user manager of the session the tests run in.
  services.userManager = [](std::string&) { return std::unique_ptr<UserManager>(); };
  // Output from the controller is discarded.
  services.print = [](const std::string&) {};
  // The controller reports changes through this hook, and that is what makes ControllerModel emit
  // changed.
  services.onChange = real.changeHook();
  HostOptions options;
  options.dryRun = true;
  options.advertise = false;
  auto controller = HostController::create(io.get_executor(), workers.get_executor(), options,
                                           std::move(services));
  QSignalSpy changed(&real, &HostModel::changed);
  // The spy is set up before attach so the first change cannot be missed. The test then waits up
  // to 10 seconds for the first snapshot.
  real.attach(controller);
  ASSERT_TRUE(changed.wait(10000));
  EXPECT_TRUE(real.snapshot().dryRun);
  EXPECT_FALSE(real.snapshot().inputOK);
  EXPECT_FALSE(needsPermissions(real.snapshot()));

  PairingWindow window(real, actions);
  // onClaimCode is posted to the controller's executor so it runs on the io thread. The window
  // only learns the code through the model's snapshot.
  boost::asio::post(controller->executor(), [controller] {
    controller->onClaimCode(std::string("QX7-2RT"));
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return real.snapshot().claimCode == "QX7-2RT"; }, 10000));
  EXPECT_NE(real.snapshot().pairingLink.find("c=QX7-2RT"), std::string::npos);
  EXPECT_EQ(decodeQr(*window.qr()), std::vector<std::string>{real.snapshot().pairingLink});
  EXPECT_TRUE(window.accountLabel()->text().startsWith("Scan it while signed in"));

  // The name is trimmed: "  Attic  " is saved as "Attic".
  real.rename("  Attic  ");
  ASSERT_TRUE(QTest::qWaitFor([&] { return real.snapshot().name == "Attic"; }, 10000));

  // A setting that could not be saved is not shown as set, and says why.
  real.setOpenAtLogin(true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !real.snapshot().settingsProblem.empty(); }, 10000));
  EXPECT_FALSE(real.snapshot().launchAtLogin);
  EXPECT_THAT(real.snapshot().settingsProblem,
              ::testing::StartsWith("Couldn't change Open at Login: cannot write "));
  // One that was saved is, and the problem line goes.
  real.setKeepAwake(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !real.snapshot().keepAwake; }, 10000));
  EXPECT_EQ(real.snapshot().settingsProblem, "");
  // The saved file, not only the snapshot, must show keep-awake off.
  EXPECT_FALSE(loadUserSettings(dir / "settings.json").keepAwake);
  real.markPairedOnce();
  ASSERT_TRUE(QTest::qWaitFor([&] { return real.snapshot().pairedOnce; }, 10000));
  EXPECT_TRUE(loadUserSettings(dir / "settings.json").pairedOnce);
  EXPECT_FALSE(loadUserSettings(dir / "settings.json").keepAwake) << "a change lost another";

  // The controller is released first and the work guard dropped, so io.run() can return and the
  // join finishes. Joining while the guard is still held would block forever.
  controller.reset();
  work.reset();
  thread.join();
  workers.join();
  setHomeOverride(std::nullopt);
}

}  // namespace
}  // namespace nimbrel::ui

int main(int argc, char** argv) {
  // The offscreen platform must be chosen before QApplication is built, so the tests run without a
  // display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
