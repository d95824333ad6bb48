#!/usr/bin/env bash
# Runs in mmdebstrap's customize hook: ROOT is the clean root, with /proc and /dev mounted.
#
#   in_root.sh ROOT HOST_DEB CLOUD_DEB ARTIFACT_DIR
set -euo pipefail
root=$1 host_deb=$2 cloud_deb=$3 artifacts=$4
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
# The same in the background, its output to the file OUTPUT; $! is then the program itself
# (chroot and env exec it), and it is killed if this script ends first.
started=()
in_root_background() {
  local output=$1
  shift
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@" \
    > "$output" 2>&1 &
  started+=($!)
}
trap 'for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done' EXIT
fail() { echo "in_root: $*" >&2; exit 1; }

# What is on the root apart from the packages' own data and the logs and caches that change
# as apt and dpkg work.
files() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./tmp \
      -o -path ./run -o -path ./var/cache -o -path ./var/lib/apt -o -path ./var/lib/dpkg \
      -o -path ./var/log -o -path ./root \) -prune -o -print | sort)
}

echo "== the packages' dependencies"
depends="$(dpkg-deb -f "$host_deb" Depends), $(dpkg-deb -f "$cloud_deb" Depends)"
in_root apt-get satisfy -y -q --no-install-recommends "$depends" >/dev/null
files > "$artifacts/files_before.txt"

echo "== install"
mkdir -p "$root/tmp/debs"
cp "$host_deb" "$cloud_deb" "$root/tmp/debs/"
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends /tmp/debs/*.deb' \
  > "$artifacts/install.txt"
in_root dpkg -L nimbrel nimbrel-cloud | sort > "$artifacts/package_files.txt"

echo "== versions"
version=$(in_root dpkg-query -W -f='${Version}' nimbrel)
for program in nimbrel nimbrel-client nimbrel-cloud; do
  said=$(in_root "$program" --version | head -n1)
  [ "$said" = "$program $version" ] || fail "$program --version says \"$said\", the package is $version"
  echo "$said"
done
[ -n "$(in_root nimbrel --help | grep -- '--headless')" ] || fail "nimbrel --help does not list --headless"

echo "== the desktop entry and the units"
in_root desktop-file-validate /usr/share/applications/nimbrel.desktop
mkdir -p "$root/tmp/xdg"
in_root env XDG_RUNTIME_DIR=/tmp/xdg systemd-analyze --user verify /usr/lib/systemd/user/nimbrel.service
in_root systemd-analyze verify /lib/systemd/system/nimbrel-cloud.service
in_root getent passwd nimbrel-cloud >/dev/null || fail "no nimbrel-cloud user"
for page in nimbrel nimbrel-client nimbrel-cloud; do
  [ -s "$root/usr/share/man/man1/$page.1.gz" ] || fail "no manual page $page(1)"
done

# Waits until URL answers 200 or PID ends; false after 60 s.
answers() {
  local url=$1 pid=$2
  for _ in $(seq 600); do
    curl -fsS -o /dev/null --max-time 2 "$url" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

echo "== nimbrel-cloud serve on loopback, with a temporary data directory"
port=$(free_port)
in_root_background "$artifacts/cloud_serve.txt" \
  nimbrel-cloud serve --data /tmp/cloud-data --listen "127.0.0.1:$port"
cloud=$!
answers "http://127.0.0.1:$port/healthz" "$cloud" || { cat "$artifacts/cloud_serve.txt"; fail "nimbrel-cloud does not answer"; }
curl -fsS "http://127.0.0.1:$port/" | grep -q '<html' || fail "nimbrel-cloud serves no web app"
kill -TERM "$cloud"
wait "$cloud" || fail "nimbrel-cloud did not end cleanly on SIGTERM"
# The administrator's commands, as the README gives them: as the service's user, on the data
# directory the unit's StateDirectory makes (made here as systemd would).
in_root install -d -o nimbrel-cloud -g nimbrel-cloud -m 0700 /var/lib/nimbrel-cloud
in_root runuser -u nimbrel-cloud -- nimbrel-cloud account add someone --data /var/lib/nimbrel-cloud \
  | grep -q . || fail "no account token"
[ -s "$root/var/lib/nimbrel-cloud/nimbrel-cloud.db" ] || fail "no store in /var/lib/nimbrel-cloud"

echo "== nimbrel headless, a dry run on loopback"
port=$(free_port)
in_root_background "$artifacts/host_headless.txt" \
  env HOME=/tmp/host-home nimbrel --headless --dry-run --port "$port" --no-cloud --no-advertise
host=$!
answers "http://127.0.0.1:$port/" "$host" || { cat "$artifacts/host_headless.txt"; fail "the host does not serve its web app"; }
kill -TERM "$host"
wait "$host" || fail "the host did not end cleanly on SIGTERM"

echo "== the tray application on an X display, its pairing window on screen"
# An Xvfb of the machine running the test, its socket shared into the root.
display=:$(( 90 + RANDOM % 400 ))
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp -noreset > "$artifacts/xvfb.txt" 2>&1 &
started+=($!)
for _ in $(seq 100); do [ -S "/tmp/.X11-unix/X${display#:}" ] && break; sleep 0.05; done
mkdir -p "$root/tmp/.X11-unix"
mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"
unmount_x() { umount "$root/tmp/.X11-unix" 2>/dev/null || true; }
mkdir -p "$root/tmp/tray-home/.nimbrel"
echo '{"cloud": false}' > "$root/tmp/tray-home/.nimbrel/config.json"
in_root_background "$artifacts/tray.txt" \
  env HOME=/tmp/tray-home DISPLAY="$display" nimbrel --show-pairing
tray=$!
window=
for _ in $(seq 600); do
  window=$(DISPLAY=$display xdotool search --onlyvisible --name '^Add Your Phone$' 2>/dev/null | head -n1) && [ -n "$window" ] && break
  kill -0 "$tray" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$window" ]; then
  unmount_x
  cat "$artifacts/tray.txt"
  fail "the packaged tray application showed no pairing window"
fi
DISPLAY=$display import -window root "$artifacts/packaged_tray_pairing.png"
kill -TERM "$tray"
wait "$tray" || true
unmount_x

rm -rf "$root/tmp/cloud-data" "$root/tmp/host-home" "$root/tmp/tray-home" "$root/tmp/xdg" "$root/tmp/debs"

echo "== purge"
in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -q nimbrel nimbrel-cloud' > "$artifacts/purge.txt"
files > "$artifacts/files_after.txt"
if ! diff -u "$artifacts/files_before.txt" "$artifacts/files_after.txt" > "$artifacts/files_left.diff"; then
  cat "$artifacts/files_left.diff"
  fail "the purge left files behind"
fi
echo "purge left nothing"
