/*
 * Holds the single help text of nimbrel-cloud: the program name, a one-line summary, the synopsis
 * lines, a free-text description and titled sections of term and explanation pairs. The text is
 * built once as a function-local static and handed out by reference, so every caller reads the
 * same object. Nothing here parses or checks the command line. The defaults and behaviours these
 * texts state, such as 8 sessions per host or 3600 seconds, are plain words: changing the real
 * values elsewhere leaves this text unchanged until it is edited too.
 */
#include "cloud_server/usage.hpp"

namespace nimbrel::cloud {

// The static is initialised on the first call, and C++ makes that initialisation thread-safe.
// Later calls return the same object without building it again.
const ProgramHelp& cloudHelp() {
  // Braced aggregate initialisation fills ProgramHelp's members by position. The order is name,
  // summary, synopsis lines, description, then sections, each with a title, an intro text and its
  // entries. Adjacent string literals inside one synopsis item join into a single line. The exit
  // status section has an empty entry list because its whole content is the intro text.
  static const ProgramHelp help{
      "nimbrel-cloud",
      "the service Nimbrel hosts enrol with, and the relay that carries their sessions",
      {"nimbrel-cloud serve STORE --listen ADDRESS:PORT [--public-url URL] [--cert FILE --key "
       "FILE] [--insecure] [--max-sessions-per-host N] [--relay-token-lifetime SECONDS] "
       "[--instance-id ID] [--proxy-protocol]",
       "nimbrel-cloud account add NAME [--email E] [--operator] STORE",
       "nimbrel-cloud claim CODE --account NAME STORE",
       "nimbrel-cloud hosts [--account NAME] STORE", "nimbrel-cloud remove HOST-ID STORE",
       "nimbrel-cloud --help | --version"},
      R"(Hosts enrol with the service and show a claim code; their owner claims the code into an
account; clients of the account then reach the host through the service's relay from anywhere.
The relay passes end-to-end encrypted messages and never sees their content. The service also
serves the browser client at its root, and an operator's page to operator accounts.

STORE is --data DIR (an SQLite file in DIR, for one instance) or --store postgresql://USER@HOST/DB
(PostgreSQL, which several instances behind a load balancer can share). Without either, the
directory systemd gives the service (STATE_DIRECTORY) is the data directory.)",
      {
          {"Commands",
           "",
           {
               {"serve", "Run the service and its relay until SIGTERM."},
               {"account add NAME", "Create an account and print its token, once."},
               {"claim CODE", "Claim a host's code into the account given with --account."},
               {"hosts", "List the computers, of one account with --account."},
               {"remove HOST-ID", "Remove a computer: its tokens stop working and a running "
                                  "service cuts it off."},
           }},
          {"Options",
           "",
           {
               {"--data DIR", "Keep the data in an SQLite file in DIR."},
               {"--store URL", "Keep the data in PostgreSQL (a libpq URL)."},
               {"--listen ADDRESS:PORT", "Where to listen; an IPv6 address in brackets."},
               {"--public-url URL", "The address hosts and browsers reach the service at, when "
                                    "a proxy in front changes it."},
               {"--cert FILE", "The TLS certificate chain (PEM). Without --cert and --key, "
                               "the credentials \"cert\" and \"key\" systemd passes the "
                               "service (CREDENTIALS_DIRECTORY) are used when present. SIGHUP "
                               "loads them again: new connections get the renewed certificate, "
                               "open ones keep theirs."},
               {"--key FILE", "Its private key (PEM)."},
               {"--insecure", "Serve plain HTTP on an address other than loopback (behind a "
                              "proxy that terminates TLS)."},
               {"--max-sessions-per-host N", "Relayed sessions one host may have open (8 by "
                                             "default)."},
               {"--relay-token-lifetime SECONDS", "How long a relay token opens control "
                                                  "connections (3600 by default)."},
               {"--instance-id ID", "This instance's name among several (the machine's name "
                                    "by default)."},
               {"--proxy-protocol", "Every connection starts with a PROXY protocol line from "
                                    "the load balancer, naming the client."},
               {"--email E", "The new account's e-mail address."},
               {"--operator", "The new account is an operator's."},
               {"--account NAME", "The account a command is about."},
               {"--help, -h", "Print this help and exit."},
               {"--version", "Print the version and exit."},
           }},
          {"Exit status",
           R"(0 on success, and when serve ends on SIGTERM; 1 when the command fails (the store
cannot be opened, the address is in use, no such account); 2 for a command line it cannot use.)",
           {}},
      }};
  // The reference points at a static, so it stays valid for the rest of the program.
  return help;
}

}  // namespace nimbrel::cloud
