/*
 * Holds the client program's help: its name, a one-line purpose, four usage forms, a longer
 * description and two sections, one giving each option with its meaning and one the exit statuses.
 * clientHelp builds this once and returns the same object to every caller, for the help output and
 * the manual page alike.
 */
#include "client/usage.hpp"

namespace nimbrel {

// The first three usage forms match the option groups: a link alone, an address and key without a
// link, and a link whose host is found through a cloud account with its token. The last form
// covers help and version, which print and exit.
const ProgramHelp& clientHelp() {
  // The static is built on the first call, which the language makes safe even when threads reach
  // it at once, and it lives until the program ends.
  static const ProgramHelp help{
      "nimbrel-client",
      "connect to a Nimbrel host from the command line, for tests and scripts",
      {"nimbrel-client LINK [OPTIONS]",
       "nimbrel-client --host ADDRESS [--port N] --key KEY [--id HOSTID] [OPTIONS]",
       "nimbrel-client LINK --cloud URL --account-token TOKEN [--via-relay] [OPTIONS]",
       "nimbrel-client --help | --version"},
      R"(nimbrel-client pairs with a host by its pairing link (nimbrel://pair?...) or by its address
and key, completes the encrypted handshake, receives what the host streams and sends it the
commands given. With --cloud it finds the host through a Nimbrel Cloud account and reaches it
through the relay when the link's addresses do not answer (or always, with --via-relay).)",
      {
          {"Options",
           "",
           {
               {"--host ADDRESS", "The host's address (without a link)."},
               {"--port N", "The host's port (without a link)."},
               {"--key KEY", "The pairing key: 43 Base64 characters or 64 hex digits."},
               {"--id HOSTID", "The host's id, which handshake version 2 needs."},
               {"--handshake 1|2", "Speak only this handshake version (by default 2, then 1 "
                                   "for an older host)."},
               {"--name NAME", "The name the host shows for this client."},
               {"--caps LIST", "The image formats taken, comma-separated (patch,png,heic)."},
               {"--command JSON", "Send this command once connected; may be repeated."},
               {"--stdin", "Send each line of standard input as a command."},
               {"--snapshot FILE.png", "Write the screen as received to FILE.png."},
               {"--seconds N", "Stay connected N seconds (2 by default)."},
               {"--stats", "Print the host's statistics messages."},
               {"--latency", "Print the round trip of a ping every second."},
               {"--move-latency", "Move the pointer 60 times a second and print the p50 and "
                                  "p95 time from a move to its patch."},
               {"--cloud URL", "The Nimbrel Cloud service to find the host through."},
               {"--account-token TOKEN", "The account's token at that service."},
               {"--via-relay", "Go through the relay only, never directly."},
               {"--help, -h", "Print this help and exit."},
               {"--version", "Print the version and exit."},
           }},
          {"Exit status",
           R"(0 when the session ran as asked; 1 when the host could not be reached or refused the
client; 2 for options it cannot use.)",
           {}},
      }};
  // A reference is returned rather than a copy, so a caller may keep it for as long as the program
  // runs.
  return help;
}

}  // namespace nimbrel
