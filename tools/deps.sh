#!/usr/bin/env bash
# Installs every Debian and npm package the project needs. Idempotent: does
# nothing when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(
  # build; clang with the sanitizer and fuzzer runtimes of Debian's clang (14)
  # for the fuzz preset, clang-format and clang-tidy for `make lint`
  cmake ninja-build g++ pkg-config clang libclang-rt-14-dev clang-format clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  # shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev
  # media; the GStreamer plugins are what the web view's <video> decodes
  # with (H.264, HEVC, VP9, AAC, Opus; libav brings H.264 and AAC)
  ffmpeg fonts-dejavu-core
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  # local cloud
  libcpp-httplib-dev libsqlite3-dev libsodium-dev libssl-dev
  libpocketsphinx-dev pocketsphinx-en-us pocketsphinx-testdata espeak-ng sctk
  # the Debian package and its checks
  dpkg-dev file lintian appstream desktop-file-utils
  # end-to-end and benchmarks
  xvfb xauth xdotool webkit2gtk-driver hyperfine valgrind curl time imagemagick
)

missing=()
for package in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if ((${#missing[@]})); then
  echo "Installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# Vite 7 needs Node.js 20.19 or newer (or 22.12+); older ones fail later with
# obscure syntax errors, so say it here.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "Node.js 20.19+ (or 22.12+) and npm are needed; install them first." >&2
  exit 1
fi
node_version=$(node -p 'process.versions.node')
IFS=. read -r node_major node_minor _ <<<"$node_version"
if ((node_major < 20 || (node_major == 20 && node_minor < 19) || node_major == 21 || (node_major == 22 && node_minor < 12))); then
  echo "Node.js $node_version is too old: the page build (Vite 7) needs 20.19+ or 22.12+." >&2
  exit 1
fi

# Processes that a package's install script left running: they carry npm's
# lifecycle variables for this project. Our own ancestors (make run under an
# npm script, say) are not counted.
processes_left_by_install() {
  local ancestors=" $$ " pid=$$ environ variables
  while [[ $pid -gt 1 ]]; do
    pid=$(awk '{print $4}' "/proc/$pid/stat" 2>/dev/null || echo 1)
    ancestors+="$pid "
  done
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [[ $ancestors == *" $pid "* ]] && continue
    variables=$({ tr '\0' '\n' <"$environ"; } 2>/dev/null) || continue
    if grep -q '^npm_lifecycle_event=' <<<"$variables" && grep -qxF "npm_config_local_prefix=$PWD" <<<"$variables"; then
      echo "$pid"
    fi
  done
}

# npm ci only when the lock file changed since the last install. The project's
# .npmrc turns dependencies' install scripts off; a process still running after
# the install means one ran anyway, and the install fails.
if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund
  mapfile -t left < <(processes_left_by_install)
  if ((${#left[@]})); then
    echo "A package's install script left processes running:" >&2
    for pid in "${left[@]}"; do echo "  $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2; done
    exit 1
  fi
fi
