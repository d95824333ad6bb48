#!/usr/bin/env python3
"""The libraries form layers: every source file includes headers only of its own library and of
the libraries beneath it. The client in particular sees the wire protocol, never the host. The
tray's views see neither the network library nor the display's: no file in ui/ reaches an Asio or
X header, directly or through a project header.

Usage: layering_test.py SRC_DIR. Prints every include that crosses the layers; fails if any."""
import pathlib
import re
import sys

# The session folder holds two libraries: the protocol both ends speak, and the host's session.
PROTOCOL_FILES = {"crypto", "noise", "protocol", "secure_channel"}

MAY_INCLUDE = {
    "base": {"base"},
    "platform": {"base", "platform"},
    "net": {"base", "net"},
    "input": {"base", "platform", "input"},
    "capture": {"base", "platform", "capture"},
    "stream": {"base", "net", "capture", "stream"},
    "protocol": {"base", "input", "protocol"},
    "session": {"base", "net", "input", "capture", "stream", "protocol", "session"},
    "client": {"base", "net", "capture", "protocol", "client"},
    "cloud": {"base", "net", "cloud"},
    "cloud_server": {"base", "net", "cloud_server"},
    "app": {"base", "platform", "net", "input", "capture", "stream", "protocol", "session",
            "cloud", "app"},
    "ui": {"base", "platform", "net", "input", "capture", "stream", "protocol", "session",
           "cloud", "app", "ui"},
    # The program's entry picks the headless host or the tray application, starts the
    # controller's threads and joins the controller to the views.
    "main": {"base", "platform", "net", "input", "capture", "stream", "protocol", "session",
             "cloud", "app", "ui", "main"},
    # The manual pages are written from each program's help.
    "man": {"base", "app", "client", "cloud_server", "man"},
    "boost": {"boost"},
    "async": {"base", "async"},
}
# The compiled Asio in boost/ and the coroutine plumbing in async/ lie beneath every library
# but the base.
for own, allowed in MAY_INCLUDE.items():
    allowed.add("boost")
    if own != "base":
        allowed.add("async")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/([a-z_0-9]+)\.hpp"', re.M)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.M)
# The headers the views must not reach.
TOOLKIT_OUTSIDE_UI = re.compile(r"^(boost/asio|boost/beast|xcb/|X11/)")


def library(folder, stem):
    if folder == "session" and stem in PROTOCOL_FILES:
        return "protocol"
    return folder


def crossings(src):
    found = []
    for path in sorted(src.glob("*/*.[ch]pp")):
        own = library(path.parent.name, path.stem.removesuffix("_test"))
        allowed = MAY_INCLUDE.get(own)
        if allowed is None:
            found.append(f"{path.relative_to(src)}: its library is not in the layer table")
            continue
        for folder, stem in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if library(folder, stem) not in allowed:
                found.append(f"{path.relative_to(src)} includes {folder}/{stem}.hpp "
                             f"({own} may include {', '.join(sorted(allowed))})")
    return found


def reached_headers(src, path, seen=None):
    """The system headers `path` includes, directly or through the project's headers, each with
    the chain of project headers that leads to it."""
    seen = set() if seen is None else seen
    text = path.read_text(encoding="utf-8")
    found = [(header, [path.relative_to(src)]) for header in SYSTEM_INCLUDE.findall(text)]
    for folder, stem in INCLUDE.findall(text):
        header = src / folder / f"{stem}.hpp"
        if header in seen or not header.exists():
            continue
        seen.add(header)
        for system, chain in reached_headers(src, header, seen):
            found.append((system, [path.relative_to(src)] + chain))
    return found


def toolkits_in_views(src):
    found = []
    for path in sorted((src / "ui").glob("*.[ch]pp")):
        for header, chain in reached_headers(src, path):
            if TOOLKIT_OUTSIDE_UI.match(header):
                found.append(f"{' -> '.join(map(str, chain))} includes <{header}>: the views "
                             f"must not see the network or display libraries")
    return found


def main():
    src = pathlib.Path(sys.argv[1])
    if not (src / "base").is_dir():
        print(f"{src} is not the source folder")
        return 2
    found = crossings(src) + toolkits_in_views(src)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
