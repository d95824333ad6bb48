/*
 * Builds, once, the help text that `nimbrel --help` prints and the manual page is made from: a
 * program name, a one-line summary, four usage lines, a description, then three titled sections.
 * The "Options" section pairs each flag with its explanation, while "Files" and "Exit status"
 * carry prose only, with empty option lists. Everything lives in one function-local constant, so
 * it is built on the first call and every later caller reads the same object.
 */
#include "app/usage.hpp"

namespace nimbrel {

// Returns a reference into static storage, so the reference stays valid for the life of the
// program; the first call's initialisation is thread-safe under the language's rules for local
// statics.
const ProgramHelp& hostHelp() {
  // Aggregate initialisation binds these values to ProgramHelp's members in their declared order,
  // so moving an entry here puts its text under a different heading.
  static const ProgramHelp help{
      "nimbrel",
      "reach this computer's screen, pointer and keyboard from your phone or tablet",
      {"nimbrel [--auto] [--show-pairing] [--home DIR] [--dry-run]",
       "nimbrel --headless [--port N] [--name TEXT] [--api URL | --no-cloud] [--no-advertise] "
       "[--dry-run [--synthetic cursor]] [--home DIR]",
       "nimbrel --new-key [--home DIR]", "nimbrel --help | --version"},
      R"(Nimbrel shares this desktop (X11, or GNOME on Wayland) with the owner's paired phones,
tablets and browsers: they see the screen and drive the pointer and keyboard, directly on the
local network or from anywhere through a cloud relay. Every session is end-to-end encrypted.

Without options it is the tray application, with a window that shows the QR code and the links
to pair a device. With --headless it runs without a user interface and prints its pairing link.)",
      {
          {"Options",
           "",
           {
               {"--auto", "The tray application when the display has a system tray, else the "
                          "headless host; one line says which and why."},
               {"--headless", "Run without a user interface; the host's own lines (start, "
                              "status, pairing link) also go to standard output."},
               {"--home DIR", "Use DIR as the data directory."},
               {"--port N", "Listen on TCP port N (headless; saved to the configuration)."},
               {"--name TEXT", "The name clients are shown (headless; saved)."},
               {"--api URL", "The cloud service to enrol with (headless; saved): https, or "
                             "http to this computer."},
               {"--no-cloud", "Turn the cloud off (headless; saved)."},
               {"--no-advertise", "Do not advertise the host on the local network (DNS-SD). "
                                  "--no-bonjour is an older name for it."},
               {"--dry-run", "A synthetic screen and a recording input instead of the desktop; "
                             "also chosen, with a line saying why, when there is no desktop."},
               {"--synthetic cursor", "The synthetic screen of a dry run draws the pointer."},
               {"--show-pairing", "Open the pairing window at launch (tray application)."},
               {"--new-key", "Replace the pairing key, print the new pairing link and exit. "
                             "Every paired device must pair again."},
               {"--help, -h", "Print this help and exit."},
               {"--version", "Print the version and exit."},
           }},
          {"Files",
           R"(The configuration (config.json, settings.json) lives in the data directory: the one
given with --home, else ~/.nimbrel. Diagnostics go to the system log (journalctl -t nimbrel).)",
           {}},
          {"Exit status",
           R"(0 when a headless host ends on SIGTERM or SIGINT, or a one-off command succeeds; 1 when
it cannot run (no desktop it can share, no display for the tray, the data directory in use).
Arguments it does not know are ignored.)",
           {}},
      }};
  // The same const object on every call; nothing can change it after the first call has built it.
  return help;
}

}  // namespace nimbrel
