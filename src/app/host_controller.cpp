/*
 * Runs the host. It owns the direct listener, the cloud link, client sessions, the persisted
 * configuration and the user settings. All controller state is read and changed on strand_. Work
 * that waits on the disk, the bus or the display is posted to the worker pool or to its serial
 * strands saves_ and inhibits_, and results return to strand_ through a weak pointer, so nothing
 * runs once the controller is gone. Each visible change ends in published(), which calls the
 * onChange service. create builds the controller, start brings up the listener, watchers, cloud
 * link and timers, and stop takes them down again.
 */
#include "app/host_controller.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "app/pairing_link.hpp"
#include "async/async_event.hpp"
#include "async/await_on.hpp"
#include "async/task_completion.hpp"
#include "base/graphemes.hpp"
#include "base/log.hpp"
#include "cloud/http_client.hpp"
#include "net/direct_server.hpp"
#include "net/websocket_transport.hpp"
#include "platform/network_watch.hpp"
#include "platform/sleep_inhibitor.hpp"
#include "platform/user_manager.hpp"
#include "platform/user_settings.hpp"
#include "session/host_session.hpp"

// g++ 12 reports Asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace nimbrel {

namespace {

// How the listener's state reads once it has failed; its description follows.

// Opens a direct connection and runs its session; the session lists itself once its client
// has authenticated (`listed` then says so), and is unlisted here when it ends. Runs on a
// strand of its own; the list belongs to the controller's strand.
asio::awaitable<void> runSession(std::weak_ptr<HostController> weak,
                                 asio::any_io_executor controllerStrand,
                                 std::shared_ptr<HostSession> session,
                                 std::shared_ptr<WebSocketTransport> transport, bool direct,
                                 std::string label, std::shared_ptr<std::atomic<bool>> listed,
                                 std::uint64_t number) {
  // Only direct connections are opened here. A relay transport is passed in as it comes, and a
  // direct one that fails to open ends the coroutine before its session runs.
  if (direct) {
    try {
      co_await transport->open(10);
    } catch (const TransportError&) {
      co_return;  // never became ready: dropped without a word
    }
  }
  std::exception_ptr failure;
  try {
    co_await session->run();
  } catch (...) {
    failure = std::current_exception();  // unlisted all the same, then reported by the spawner
  }
  // sessionClosed and listSession touch controller state, so they run on the controller's strand.
  // `listed` is atomic because onAuthenticated sets it from the session's strand.
  asio::post(controllerStrand, [weak, label, number, listed] {
    auto self = weak.lock();
    if (!self) return;
    self->sessionClosed(number);
    if (listed->load()) self->listSession(false, label);
  });
  // The failure is rethrown only after the unlisting has been queued, so spawnLogged reports it
  // and the list is still corrected.
  if (failure) std::rethrow_exception(failure);
}

// The cloud link's view of the configuration, read on the controller's strand; a new,
// unsaved identity once the controller is gone.
asio::awaitable<CloudIdentity> cloudIdentityOf(std::weak_ptr<HostController> weak) {
  // awaitOn runs this coroutine on the controller's strand, so reading config() here does not race
  // the strand's own changes.
  const HostConfig config = [&] {
    auto self = weak.lock();
    return self ? self->config() : newIdentity();
  }();
  co_return CloudIdentity{config.hostID, config.name, config.hostToken, config.enrolled()};
}

// Tells the service that this host left its account; the token is forgotten once it has.
asio::awaitable<void> confirmLeaveWith(CloudAPI api, std::string token,
                                       std::shared_ptr<SettingsStore> settings) {
  try {
    co_await api.leave(token);
  } catch (const std::exception& error) {
    logLine(LogLevel::warning, "Couldn't tell Nimbrel Cloud that this computer left its account (will try again): " +
            std::string(error.what()));
    co_return;
  }
  // The token is cleared only if it is still the saved one, so a leave token stored meanwhile
  // survives for the next attempt.
  settings->change([token](UserSettings& saved) {
    if (saved.leaveToken == token) saved.leaveToken.clear();
  });
}

}  // namespace

std::shared_ptr<HostController> HostController::create(asio::any_io_executor io,
                                                       asio::any_io_executor workers,
                                                       Options options, Services services) {
  auto controller = std::make_shared<HostController>(Private{}, std::move(io), std::move(workers),
                                                     options, std::move(services));
  // weak_from_this is empty inside the constructor, so work that posts with a weak pointer runs
  // only after make_shared has finished.
  controller->refreshOpenAtLogin();  // the autostart entry is known; the unit's state follows
  return controller;
}

HostController::HostController(Private, asio::any_io_executor io, asio::any_io_executor workers,
                               Options options, Services services)
    : io_(io),
      strand_(asio::make_strand(io)),
      workers_(std::move(workers)),
      saves_(asio::make_strand(workers_)),
      inhibits_(asio::make_strand(workers_)),
      options_(options),
      dataLock_(DataDirectoryLock::take(dataDirectory(), DataDirectoryLock::Mode::shared,
                                        &dataLockProblem_)),
      config_(loadConfig()),
      services_(std::move(services)),
      settings_(SettingsStore::open(
          services_.settingsPath.empty() ? userSettingsPath() : services_.settingsPath, saves_)) {
  // The host runs on without the lock; only the log says so.
  if (!dataLock_) log("Couldn't lock the data directory (" + dataLockProblem_ + ").");
  if (!services_.inhibitor) services_.inhibitor = makeLogindInhibitor();
  if (services_.autostartEntry.empty()) services_.autostartEntry = autostartEntryPath();
  if (!services_.print) {
    services_.print = [](const std::string& text) {
      std::fwrite(text.data(), 1, text.size(), stdout);  // one write, then a flush
      std::fflush(stdout);
    };
  }
  // With no injected desktop, a dry run gets the synthetic screen and any other run gets X11.
  if (!services_.desktop.makeSession) {
    services_.desktop =
        options_.dryRun ? syntheticDesktop(options_.syntheticFollowsCursor) : x11Desktop();
  }
  if (!services_.desktopAccess) services_.desktopAccess = services_.desktop.access;
  // The first access query is made here, synchronously and before start. Later queries go through
  // askDesktopAccess on a worker.
  const DesktopAccess access = services_.desktopAccess();
  screenRecordingOK_ = access.screenRecording;
  accessibilityOK_ = access.accessibility;
  const UserSettings saved = settings_->saved();
  keepAwake_ = saved.keepAwake;
  pairedOnce_ = saved.pairedOnce;
  launchAtLogin_ = autostartEnabled(services_.autostartEntry);
  published();
}

std::shared_ptr<HostController> HostController::create(asio::any_io_executor io,
                                                       asio::any_io_executor workers,
                                                       Options options) {
  return create(std::move(io), std::move(workers), options, Services{});
}

// 0 until start has created the listener.
std::uint16_t HostController::listeningPort() const { return server_ ? server_->localPort() : 0; }

HostController::~HostController() {
  if (server_) server_->stop();
  if (networkWatch_) networkWatch_->stop();
  if (resumeWatch_) resumeWatch_->stop();
  if (cloudLink_) cloudLink_->stop();
}

void HostController::refreshPermissions() {
  askDesktopAccess([](HostController& controller, const DesktopAccess& access) {
    controller.applyPermissions(access);
  });
}

void HostController::askDesktopAccess(
    std::function<void(HostController&, const DesktopAccess&)> then) {
  // Asking the display may wait on it: a worker asks, the strand takes the answer.
  const std::weak_ptr<HostController> weak = weak_from_this();
  // `ask` is copied into the task, so the worker never touches the controller while it waits on
  // the display.
  asio::post(workers_, [weak, ask = services_.desktopAccess, then = std::move(then)]() mutable {
    const DesktopAccess access = ask();
    auto owner = weak.lock();
    // The owner is locked only to reach strand_; the answer is posted there and checked again when
    // it runs.
    if (!owner) return;
    asio::post(owner->strand_, [weak, access, then = std::move(then)] {
      if (auto controller = weak.lock()) then(*controller, access);
    });
  });
}

void HostController::applyPermissions(const DesktopAccess& access) {
  if (access.screenRecording == screenRecordingOK_ && access.accessibility == accessibilityOK_) {
    return;  // unchanged polls publish nothing
  }
  screenRecordingOK_ = access.screenRecording;
  accessibilityOK_ = access.accessibility;
  published();
}

bool HostController::needsPermissions() const {
  // A dry run runs on the synthetic desktop and never needs permissions.
  return !options_.dryRun && (!screenRecordingOK_ || !accessibilityOK_);
}

void HostController::schedulePermissionPoll() {
  permissionTimer_->expires_after(timeoutDuration(services_.permissionPollInterval));
  const std::weak_ptr<HostController> weak = weak_from_this();
  permissionTimer_->async_wait([weak](const boost::system::error_code& error) {
    auto self = weak.lock();
    // stop cancels and resets the timer, so a cancelled wait or a missing timer ends the polling
    // loop.
    if (error || !self || !self->permissionTimer_) return;
    self->askDesktopAccess([](HostController& controller, const DesktopAccess& access) {
      if (!controller.permissionTimer_) return;  // stopped meanwhile
      controller.applyPermissions(access);
      controller.schedulePermissionPoll();
    });
  });
}

void HostController::saveInBackground() {
  // The file is synced to disk: that waits on the disk, so a worker does it, in order.
  const std::weak_ptr<HostController> weak = weak_from_this();
  // The configuration is copied as it is now. saves_ runs saves one at a time in posting order, so
  // the last change posted is the last written.
  asio::post(saves_, [weak, config = config_, strand = strand_] {
    saveConfig(config);
    asio::post(strand, [weak] {
      if (auto self = weak.lock()) self->published();
    });
  });
}

void HostController::published() {
  if (services_.onChange) services_.onChange();
}

void HostController::log(const std::string& text) { logLine(LogChannel::controller, text); }

void HostController::start() {
  const std::weak_ptr<HostController> weak = weak_from_this();
  // New connections arrive on the listener's side; they are handed to the controller's strand
  // before a session is made.
  server_ = DirectServer::create(io_, [weak](std::shared_ptr<WebSocketTransport> transport) {
    if (auto self = weak.lock()) {
      asio::post(self->strand_, [weak, transport] {
        if (auto controller = weak.lock()) controller->makeSession(transport, std::nullopt);
      });
    }
  });
  server_->setStateHandler([weak](const ListenerState& state) {
    if (auto self = weak.lock()) {
      asio::post(self->strand_, [weak, state] {
        if (auto controller = weak.lock()) controller->onListenerState(state);
      });
    }
  });
  server_->setAllowedOrigins(config_.allowedOrigins);
  try {
    server_->start(config_.port, config_.name, config_.hostID, options_.advertise);
  } catch (const std::exception& e) {
    // A listener that cannot start is shown as failed, not thrown; start carries on with the cloud
    // link and the rest.
    listenerState_ = ListenerState::failed(e.what());
    published();
  }
  // running_ is set before watchForKicks, whose result checks it to decide whether to keep or stop
  // the watchers.
  running_ = true;
  watchForKicks();
  log(std::string("Nimbrel host ") + hostVersion() + " - '" + config_.name +
      "' listening on port " + std::to_string(config_.port));
  if (listenerState_.phase == ListenerState::Phase::failed) logListenerFailure();
  startCloud();
  if (!options_.dryRun) {
    permissionTimer_.emplace(strand_);
    schedulePermissionPoll();
  }
  applyKeepAwakeRule();
  // With port 0 the link waits for onListenerState to report the bound port.
  if (config_.port != 0) printPairingLink();
}

void HostController::onListenerState(const ListenerState& state) {
  listenerState_ = state;
  published();
  // Port 0 asks for any free port: the link can only be told once one is bound.
  if (state.phase == ListenerState::Phase::listening && config_.port == 0) printPairingLink();
  // Every reported failure is logged, including one that arrives after start.
  if (state.phase == ListenerState::Phase::failed) logListenerFailure();
}

void HostController::logListenerFailure() {
  // The start line has been printed by now; without this, a host whose port is taken would be
  // taken at its word by whoever reads the log.
  log("Couldn't listen on port " + std::to_string(config_.port) + ": " +
      listenerState_.problem +
      ". Devices on this network can't connect until the port is free.");
}

void HostController::stop() {
  // running_ is cleared first, so watchers that finish opening after this are stopped, and the
  // keep-awake rule below gives back the lock.
  running_ = false;
  stopCloud();
  if (networkWatch_) networkWatch_->stop();
  if (resumeWatch_) resumeWatch_->stop();
  networkWatch_.reset();
  resumeWatch_.reset();
  if (server_) server_->stop();
  if (permissionTimer_) {
    permissionTimer_->cancel();
    permissionTimer_.reset();
  }
  applyKeepAwakeRule();
}

void HostController::applyKeepAwakeRule() {
  // Example: running, Keep awake on and enrolled make `want` true, and leaving the account turns
  // it false. The inhibitor is asked only when `want` changes.
  const bool want = running_ && keepAwake_ && config_.enrolled();
  if (want == wantAwake_) return;
  wantAwake_ = want;
  // Taking or giving back the lock is a round trip to logind, which this strand does not wait
  // on: the lock's own worker strand makes them in order, and the outcome comes back here.
  const std::weak_ptr<HostController> weak = weak_from_this();
  asio::post(inhibits_, [weak, inhibitor = services_.inhibitor, want, strand = strand_] {
    std::string error;
    bool held = false;
    if (want) {
      held = inhibitor->acquire("Keeping this computer reachable from anywhere through Nimbrel",
                                error);
    } else {
      inhibitor->release();
    }
    asio::post(strand, [weak, want, held, error] {
      auto self = weak.lock();
      if (!self || want != self->wantAwake_) return;  // a later change is on its way
      self->awake_ = held;
      if (want && !held) {
        // Clearing wantAwake_ makes the next call that wants the lock try again, since `want` then
        // differs. The failure is logged only once per controller.
        self->wantAwake_ = false;  // the next change of the rule tries again
        if (!self->inhibitorFailureLogged_) {
          self->inhibitorFailureLogged_ = true;
          self->log("Couldn't keep the computer awake: " + error);
        }
      }
      self->published();
    });
  });
}

void HostController::changeSettings(std::function<void(UserSettings&)> edit,
                                    const std::string& what) {
  // The store writes on a worker; what it saved comes back here, and is what the menu shows.
  const std::weak_ptr<HostController> weak = weak_from_this();
  // The edit is applied and saved by the store. The callback receives the settings as saved
  // together with any error.
  settings_->change(std::move(edit), [weak, strand = strand_, what](const UserSettings& saved,
                                                                     const std::string& error) {
    asio::post(strand, [weak, saved, error, what] {
      auto self = weak.lock();
      if (!self) return;
      self->keepAwake_ = saved.keepAwake;
      self->pairedOnce_ = saved.pairedOnce;
      // A successful save clears any earlier problem text.
      self->settingsProblem_ = error.empty() ? std::string() : "Couldn't save " + what + ": " + error;
      if (!error.empty()) self->log(self->settingsProblem_);
      self->published();
      self->applyKeepAwakeRule();
    });
  });
}

void HostController::setKeepAwake(bool on) {
  changeSettings([on](UserSettings& settings) { settings.keepAwake = on; }, "Keep awake");
}

void HostController::markPairedOnce() {
  // Already set, so no write is queued.
  if (pairedOnce_) return;
  changeSettings([](UserSettings& settings) { settings.pairedOnce = true; }, "the settings");
}

LoginStart HostController::loginStart() const {
  return LoginStart{services_.autostartEntry, services_.loginUnit, currentProgram(),
                    services_.userManager};
}

void HostController::refreshOpenAtLogin() {
  // The user manager is asked on a worker; the strand takes the answer.
  const std::weak_ptr<HostController> weak = weak_from_this();
  // The question goes to the saves_ strand, where it is ordered with setOpenAtLogin's changes.
  // Only a changed answer is published.
  asio::post(saves_, [weak, login = loginStart(), strand = strand_] {
    const bool enabled = login.enabled();
    asio::post(strand, [weak, enabled] {
      auto self = weak.lock();
      if (!self || self->launchAtLogin_ == enabled) return;
      self->launchAtLogin_ = enabled;
      self->published();
    });
  });
}

void HostController::setOpenAtLogin(bool on) {
  // Writing the entry or asking the user manager waits on the disk and the bus: a worker does
  // it, the strand takes what it found.
  const std::weak_ptr<HostController> weak = weak_from_this();
  asio::post(saves_, [weak, on, login = loginStart(), strand = strand_] {
    std::string error;
    // login.enabled() is read even after a failed set, so the menu shows what the system actually
    // has.
    if (!login.set(on, error)) error = "Couldn't change Open at Login: " + error;
    const bool enabled = login.enabled();
    asio::post(strand, [weak, error, enabled] {
      auto self = weak.lock();
      if (!self) return;
      self->launchAtLogin_ = enabled;
      self->settingsProblem_ = error;
      if (!error.empty()) self->log(error);
      self->published();
    });
  });
}

void HostController::rename(const std::string& newName) {
  // Blank names and the current name are ignored, so nothing is saved or re-advertised for them.
  const std::string name = trimWhiteSpace(newName);
  if (name.empty() || name == config_.name) return;
  config_.name = name;
  saveInBackground();
  published();
  if (server_) {
    try {
      // Restarting the listener with the new name updates what it advertises. A failure is left to
      // the state the listener reports.
      server_->start(config_.port, config_.name, config_.hostID, options_.advertise);
    } catch (const std::exception&) {
      // The listener keeps its state text; a rename does not report it twice.
    }
  }
}

void HostController::onCloudStatus(CloudStatus status) {
  // Repeated statuses are dropped, so each change is logged once.
  if (status == cloudStatus_) return;
  cloudStatus_ = status;
  published();
  if (status == CloudStatus::unavailable) {
    log("Nimbrel Cloud unavailable; pairing works on this network for now.");
  } else if (status == CloudStatus::online) {
    log("Reachable from anywhere through the Nimbrel relay.");
  }
}

void HostController::onClaimCode(const std::optional<std::string>& code) {
  if (code == claimCode_) return;
  claimCode_ = code;
  published();
  // A new claim code changes the pairing link, so it is printed again; a cleared code prints
  // nothing.
  if (code) printPairingLink();
}

void HostController::onEnrolled(const std::string& cloudID, const std::string& hostToken,
                                const std::string& account) {
  config_.cloudID = cloudID;
  config_.hostToken = hostToken;
  // The cloud identity is saved first, then shown. With enrolled() now true, applyKeepAwakeRule
  // may take the lock.
  saveInBackground();
  account_ = account;
  published();
  log("Added to " + (account.empty() ? std::string("your Nimbrel account") : account) +
      ". This computer is now reachable from anywhere.");
  printPairingLink();
  applyKeepAwakeRule();
}

void HostController::onRemoved() {
  // Clears the cloud identity, saves it and publishes, and the keep-awake rule then gives up the
  // lock.
  forgetEnrolment();
  log("This computer was removed from its Nimbrel account; scan the new QR code to add it again.");
  printPairingLink();
}

void HostController::forgetEnrolment() {
  config_.cloudID.clear();
  config_.hostToken.clear();
  saveInBackground();
  account_.clear();
  published();
  applyKeepAwakeRule();
}

void HostController::leaveAccount() {
  // The token is read before forgetEnrolment clears it.
  const std::string token = config_.hostToken;
  if (!token.empty()) {
    // Remembered before anything else, so that a failed request is retried at the next start.
    settings_->change([token](UserSettings& settings) { settings.leaveToken = token; });
  }
  forgetEnrolment();
  log("This computer left its Nimbrel account.");
  printPairingLink();
  // startCloud calls confirmLeave, whose read on saves_ comes after the token change queued above,
  // so the leave is sent at once.
  startCloud();
}

void HostController::watchForKicks() {
  // Opening the system bus waits on it: a worker does it, the strand keeps the watchers.
  const std::weak_ptr<HostController> weak = weak_from_this();
  asio::post(workers_, [weak, strand = strand_] {
    // Each watcher callback holds only a weak pointer and forwards its reason to kickCloud.
    auto kick = [weak](const char* reason) {
      return [weak, reason] {
        if (auto self = weak.lock()) self->kickCloud(reason);
      };
    };
    std::string networkError, resumeError;
    auto network = NetworkWatch::start(kick("network changed"), networkError);
    auto resume = ResumeWatch::start(kick("woke from sleep"), resumeError);
    if (!network) logLine(LogLevel::warning, "Network changes are not followed: " + networkError);
    if (!resume) logLine(LogLevel::warning, "Waking from sleep is not noticed: " + resumeError);
    asio::post(strand, [weak, network, resume] {
      auto self = weak.lock();
      // If stop ran or the controller went away while the watchers were opening, they are stopped
      // here and not kept.
      if (!self || !self->running_) {
        if (network) network->stop();
        if (resume) resume->stop();
        return;
      }
      self->networkWatch_ = network;
      self->resumeWatch_ = resume;
    });
  });
}

void HostController::kickCloud(const std::string& reason) {
  std::shared_ptr<CloudLink> link;
  {
    // The cloud link pointer is also read from watcher callbacks, so it is guarded by cloudLock_.
    // The copy lets kick run outside the lock.
    const std::lock_guard guard(cloudLock_);
    link = cloudLink_;
  }
  if (link) link->kick(reason);
}

void HostController::stopCloud() {
  std::shared_ptr<CloudLink> link;
  {
    const std::lock_guard guard(cloudLock_);
    // The link is taken out under the lock and stopped outside it, so a concurrent kick sees
    // either the old link or none.
    link.swap(cloudLink_);
  }
  if (link) link->stop();
}

void HostController::confirmLeave(const CloudAPI& api) {
  // Read on the saves strand, after any change queued before it (a leave just asked for).
  asio::post(saves_, [weak = weak_from_this(), api, settings = settings_, io = io_] {
    const std::string token = settings->saved().leaveToken;
    // An empty token means no leave is pending. A controller that is gone sends nothing.
    if (token.empty() || weak.expired()) return;
    spawnLogged(asio::make_strand(io), confirmLeaveWith(api, token, settings),
                "leaving the account on Nimbrel Cloud");
  });
}

void HostController::startCloud() {
  // Any earlier link is stopped first, so calling this again restarts the cloud connection with
  // the current configuration.
  stopCloud();
  if (!config_.cloud) {
    // With cloud use off, no link is made and the status reads unavailable.
    cloudStatus_ = CloudStatus::unavailable;
    published();
    return;
  }
  CloudAPI api(config_.api, makeHttpClient(io_));
  confirmLeave(api);
  const std::weak_ptr<HostController> weak = weak_from_this();
  // Each callback hops to the controller's strand and does nothing once it is gone.
  auto onStrand = [weak, strand = strand_](auto action) {
    asio::post(strand, [weak, action] {
      if (auto self = weak.lock()) action(*self);
    });
  };
  CloudLink::Callbacks callbacks;
  callbacks.currentConfig = [weak, strand = strand_]() {
    // The link receives the identity as a call that returns an awaitable, answered on the
    // controller's strand.
    return awaitOn(strand, cloudIdentityOf(weak));
  };
  callbacks.onStatus = [onStrand](CloudStatus status) {
    onStrand([status](HostController& self) { self.onCloudStatus(status); });
  };
  callbacks.onClaimCode = [onStrand](const std::optional<std::string>& code) {
    onStrand([code](HostController& self) { self.onClaimCode(code); });
  };
  callbacks.onEnrolled = [onStrand](const std::string& cloudID, const std::string& hostToken,
                                    const std::string& account) {
    onStrand([cloudID, hostToken, account](HostController& self) {
      self.onEnrolled(cloudID, hostToken, account);
    });
  };
  callbacks.onRemoved = [onStrand] { onStrand([](HostController& self) { self.onRemoved(); }); };
  callbacks.onSession = [onStrand](std::shared_ptr<WebSocketTransport> transport) {
    // Relay sessions pass the label "relay", which also skips the direct open step in runSession.
    onStrand([transport](HostController& self) { self.makeSession(transport, "relay"); });
  };
  auto link = CloudLink::create(io_, std::move(api), std::move(callbacks), services_.cloud,
                                CloudLink::Timing{});
  {
    const std::lock_guard guard(cloudLock_);
    cloudLink_ = link;
  }
  spawnLogged(link->executor(), runCloudLink(link), "the cloud link");
}

std::string HostController::pairingLink() const {
  HostConfig linked = config_;
  // With port 0 the link shows the port actually bound, which stays 0 until the listener is up.
  if (linked.port == 0) linked.port = listeningPort();
  return nimbrel::pairingLink(linked, claimCode_);
}

void HostController::printPairingLink() {
  if (!options_.headless) return;
  // The cloud API base is passed only while cloud use is on; otherwise an empty text goes in its
  // place.
  services_.print(pairingLinkBlock(pairingLink(), config_.cloud ? config_.api : std::string()));
}

void HostController::makeSession(std::shared_ptr<WebSocketTransport> transport,
                                 std::optional<std::string> relayLabel) {
  HostSession::Setup setup;
  // Direct sessions are named "direct:" plus the remote host. Relay sessions take their label.
  setup.via = relayLabel ? *relayLabel : "direct:" + transport->remoteHost();
  setup.transport = transport;
  setup.identity = {config_.name, config_.hostID, config_.secret};
  SessionDesktop desktop = services_.desktop.makeSession(workers_);
  setup.input = desktop.input;
  setup.source = desktop.source;
  if (desktop.fallbackMonitors) {
    // Wraps the backend's monitor list so that an empty answer becomes the session's default
    // monitors.
    setup.fallbackMonitors = [listed = desktop.fallbackMonitors] {
      auto monitors = listed();
      return monitors.empty() ? HostSession::defaultFallbackMonitors() : monitors;
    };
  }
  setup.workers = workers_;
  const std::string label = relayLabel ? *relayLabel : transport->label();
  if (desktop.watchEnd) {
    // The desktop stopped sharing: the session ends, and its client sees the connection go.
    desktop.watchEnd([weak = std::weak_ptr<WebSocketTransport>(transport), label](
                         const std::string& why) {
      logLine("Ending the session from " + label + ": " + why + ".");
      if (auto ending = weak.lock()) ending->close();
    });
  }
  const std::weak_ptr<HostController> weak = weak_from_this();
  auto listed = std::make_shared<std::atomic<bool>>(false);
  setup.handshake.refuseVersion1 = config_.refuseVersion1;
  setup.onAuthenticated = [weak, listed, label, strand = strand_, secret = config_.secret](
                              int version) {
    // Set before posting, so runSession's later unlisting, which is posted to the same strand
    // after this, always finds it true and removes the entry.
    listed->store(true);
    asio::post(strand, [weak, label, version, secret] {
      auto self = weak.lock();
      if (!self) return;
      self->listSession(true, label);
      // The secret was captured when the session was made, so after newPairingKey a version 2
      // handshake on an older session marks nothing.
      if (version == 2) self->usedVersion2(secret);
    });
  };
  // Session numbers start at 1 and are never reused; runSession uses them to remove the entry when
  // the session ends.
  const std::uint64_t number = ++sessionsMade_;
  // The map holds the transport only weakly, as the lock in newPairingKey shows, so it never keeps
  // a connection alive.
  openSessions_[number] = transport;
  auto session = HostSession::create(std::move(setup));
  spawnLogged(asio::make_strand(io_),
              runSession(weak, strand_, session, transport, !relayLabel, label, listed, number),
              "the session from " + label);
}

void HostController::sessionClosed(std::uint64_t number) { openSessions_.erase(number); }

void HostController::newPairingKey() {
  config_.secret = newSecret();
  // A new secret has not yet done a version 2 handshake, so version 1 is allowed again until one
  // does.
  config_.refuseVersion1 = false;
  saveInBackground();
  std::size_t ended = 0;
  for (const auto& [key, weak] : openSessions_) {
    // Only live transports are closed and counted; each session's own ending erases its entry
    // later, not this loop. Example: two live sessions log "(2 sessions ended)."
    if (auto transport = weak.lock()) {
      transport->close();
      ++ended;
    }
  }
  log("New pairing key made; every device must pair again" +
      (ended ? " (" + std::to_string(ended) + " session" + (ended == 1 ? "" : "s") + " ended)."
             : std::string(".")));
  published();
  printPairingLink();
}

void HostController::setCloudService(const std::string& url) {
  if (url == config_.api) return;
  config_.api = url;
  // The old enrolment belongs to the previous service, so it is dropped before the new link
  // starts.
  forgetEnrolment();  // saves the configuration
  log("Cloud service set to " + url + ".");
  printPairingLink();
  startCloud();
}

void HostController::usedVersion2(const std::string& secret) {
  // A secret replaced since the handshake, or one already marked, changes nothing and saves
  // nothing.
  if (secret != config_.secret || config_.refuseVersion1) return;
  config_.refuseVersion1 = true;
  saveInBackground();
  log("This pairing key has been used with handshake version 2; version 1 is refused for it "
      "from now on.");
}

void HostController::listSession(bool listed, const std::string& entry) {
  if (listed) {
    // Labels can repeat (every relay session is "relay"), so each unlisting removes one matching
    // entry. An entry not found publishes nothing.
    sessions_.push_back(entry);
  } else if (auto it = std::find(sessions_.begin(), sessions_.end(), entry); it != sessions_.end()) {
    sessions_.erase(it);
  } else {
    return;
  }
  published();
}

}  // namespace nimbrel
