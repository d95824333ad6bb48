#include "platform/user_manager.hpp"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>

namespace nimbrel {
namespace {

constexpr const char* kService = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";

// One method call's reply and error, released together.
class Call {
 public:
  ~Call() {
    sd_bus_message_unref(reply_);
    sd_bus_error_free(&error_);
  }
  sd_bus_message** reply() { return &reply_; }
  sd_bus_message* message() const { return reply_; }
  sd_bus_error* error() { return &error_; }
  std::string describe(int result) const {
    return error_.message ? error_.message : std::strerror(-result);
  }

 private:
  sd_bus_message* reply_ = nullptr;
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

class BusUserManager final : public UserManager {
 public:
  explicit BusUserManager(sd_bus* bus) : bus_(bus) {}
  ~BusUserManager() override { sd_bus_flush_close_unref(bus_); }

  std::optional<std::string> unitFileState(const std::string& unit) override {
    Call call;
    if (sd_bus_call_method(bus_, kService, kPath, kManager, "GetUnitFileState", call.error(),
                           call.reply(), "s", unit.c_str()) < 0) {
      return std::nullopt;
    }
    const char* state = nullptr;
    if (sd_bus_message_read(call.message(), "s", &state) < 0 || !state) return std::nullopt;
    return std::string(state);
  }

  bool unitActive(const std::string& unit) override {
    Call get;
    if (sd_bus_call_method(bus_, kService, kPath, kManager, "GetUnit", get.error(), get.reply(),
                           "s", unit.c_str()) < 0) {
      return false;  // not loaded: nothing started it
    }
    const char* path = nullptr;
    if (sd_bus_message_read(get.message(), "o", &path) < 0 || !path) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* state = nullptr;
    const int result = sd_bus_get_property_string(bus_, kService, path,
                                                  "org.freedesktop.systemd1.Unit", "ActiveState",
                                                  &error, &state);
    sd_bus_error_free(&error);
    const bool active = result >= 0 && state && std::strcmp(state, "active") == 0;
    std::free(state);
    return active;
  }

  bool enableUnitFile(const std::string& unit, std::string& error) override {
    Call call;
    const int result = sd_bus_call_method(bus_, kService, kPath, kManager, "EnableUnitFiles",
                                    call.error(), call.reply(), "asbb", 1, unit.c_str(), 0, 0);
    if (result < 0) {
      error = "cannot enable " + unit + ": " + call.describe(result);
      return false;
    }
    return reload(error);
  }

  bool disableUnitFile(const std::string& unit, std::string& error) override {
    Call call;
    const int result = sd_bus_call_method(bus_, kService, kPath, kManager, "DisableUnitFiles",
                                          call.error(), call.reply(), "asb", 1, unit.c_str(), 0);
    if (result < 0) {
      error = "cannot disable " + unit + ": " + call.describe(result);
      return false;
    }
    return reload(error);
  }

  bool setEnvironment(const std::vector<std::string>& assignments, std::string& error) override {
    sd_bus_message* request = nullptr;
    int result = sd_bus_message_new_method_call(bus_, &request, kService, kPath, kManager,
                                                "SetEnvironment");
    if (result >= 0) result = sd_bus_message_open_container(request, 'a', "s");
    for (const std::string& assignment : assignments) {
      if (result >= 0) result = sd_bus_message_append(request, "s", assignment.c_str());
    }
    if (result >= 0) result = sd_bus_message_close_container(request);
    Call call;
    if (result >= 0) result = sd_bus_call(bus_, request, 0, call.error(), call.reply());
    sd_bus_message_unref(request);
    if (result < 0) {
      error = "cannot set the user manager's environment: " + call.describe(result);
      return false;
    }
    return true;
  }

 private:
  bool reload(std::string& error) {
    Call call;
    const int result =
        sd_bus_call_method(bus_, kService, kPath, kManager, "Reload", call.error(), call.reply(), "");
    if (result < 0) {
      error = "cannot reload the user manager: " + call.describe(result);
      return false;
    }
    return true;
  }

  sd_bus* bus_;
};

}  // namespace

std::unique_ptr<UserManager> UserManager::connect(std::string& error) {
  sd_bus* bus = nullptr;
  int result = sd_bus_open_user(&bus);
  if (result < 0) {
    error = std::string("no session bus: ") + std::strerror(-result);
    return nullptr;
  }
  Call call;
  result = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus", "NameHasOwner", call.error(), call.reply(),
                              "s", kService);
  int owned = 0;
  if (result >= 0) result = sd_bus_message_read(call.message(), "b", &owned);
  if (result < 0 || !owned) {
    error = result < 0 ? "the session bus does not answer: " + call.describe(result)
                       : std::string("no systemd user manager on the session bus");
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return std::make_unique<BusUserManager>(bus);
}

}  // namespace nimbrel
