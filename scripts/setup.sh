#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent; run as root
# (or with sudo available). This is the only list of the project's packages.
#
#   scripts/setup.sh          what the build and the default tests use
#   scripts/setup.sh --fuzz   also AFL++ (it pulls in LLVM), for fuzz builds
#
# Node.js: the front end is built with Vite 8 and tested with Vitest 4, which
# need Node.js 20.19 or newer. Debian 12's own `nodejs` package is 18.x, too
# old for them, so this script does not install it: bring a Node.js of at
# least 20.19 with its npm (for example from Debian 13, or the node already on
# the machine image) and put it on PATH. The script checks the version and
# says so plainly when it is missing or too old.
set -euo pipefail

fuzz=0
for arg in "$@"; do
  case "$arg" in
    --fuzz) fuzz=1 ;;
    *) echo "usage: $0 [--fuzz]" >&2; exit 2 ;;
  esac
done

packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # libraries
  libcurl4-openssl-dev libssl-dev libsodium-dev libzstd-dev libbz2-dev
  libbrotli-dev libicu-dev libsecret-1-dev nlohmann-json3-dev
  libcpp-httplib-dev libfmt-dev libgtest-dev libgmock-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # tools used by the build, the devserver and the tests
  bsdiff zstd brotli curl xvfb xauth xdotool imagemagick dbus-x11 gnome-keyring
  chromium
  # a comma-decimal locale (de_DE.UTF-8) for the number-reading tests
  locales
)
if [ "$fuzz" -eq 1 ]; then packages+=(afl++); fi


missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  # Uncomment the locale in /etc/locale.gen, so that later locale-gen runs keep it.
  $SUDO sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  grep -q '^de_DE\.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi

# Node.js 20.19 or newer, with npm (see the top of this file).
node_ok=0
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  version=$(node -p 'process.versions.node' 2>/dev/null || echo 0.0.0)
  IFS=. read -r major minor _ <<<"$version"
  if [ "${major:-0}" -gt 20 ] || { [ "${major:-0}" -eq 20 ] && [ "${minor:-0}" -ge 19 ]; }; then node_ok=1; fi
fi
if [ "$node_ok" -eq 0 ]; then
  found=$(command -v node >/dev/null 2>&1 && node --version || echo "none")
  cat >&2 <<MSG
setup: the front end needs Node.js 20.19 or newer with npm (Vite 8, Vitest 4);
found: $found. Debian 12's own nodejs package is 18.x and is too old for them.
Install Node.js 20.19+ (for example from Debian 13's nodejs package) so that
node and npm are on PATH, then run this script again.
MSG
  exit 1
fi
