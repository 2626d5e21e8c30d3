#!/usr/bin/env bash
# Installs what the build and the tests need and configures the build folder.
# Idempotent: fast when everything is present already.
set -euo pipefail
cd "$(dirname "$0")/.."

# python3-venv: the moto peer's own environment where no Python has moto
# (below); curl: the README's walk-through talks to the peers with it.
packages=(build-essential cmake pkg-config libcurl4-openssl-dev libssl-dev libyaml-cpp-dev
          nlohmann-json3-dev libpugixml-dev libcpp-httplib-dev googletest libgtest-dev libgmock-dev openssl
          python3 python3-venv curl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

BUILD_DIR=${BUILD_DIR:-build}
# The AWS test peer is the moto server of a Python that has it: the one on
# PATH, pyenv's, the system's, or the environment the message below makes
# under the build folder (Debian's own pip refuses to install into the
# system's Python). The versions the peer is known to work with:
MOTO_PINS="'moto[server]==5.2.1' 'boto3==1.43.11'"
MOTO_VENV="$BUILD_DIR/moto-venv"
find_python() {
  local candidates=()
  command -v python3 >/dev/null 2>&1 && candidates+=("$(command -v python3)")
  for p in "$HOME"/.pyenv/versions/*/bin/python3; do [ -x "$p" ] && candidates+=("$p"); done
  for p in /usr/bin/python3 /usr/local/bin/python3 "$MOTO_VENV/bin/python3"; do [ -x "$p" ] && candidates+=("$p"); done
  for p in "${candidates[@]}"; do
    if "$p" -c 'import moto.server, boto3' >/dev/null 2>&1; then
      # resolve pyenv shims to the real interpreter (a virtual environment's
      # is its own bin/python3)
      "$p" -c 'import sys; print(sys.executable)'
      return 0
    fi
  done
  return 1
}
if ! PYTHON=$(find_python); then
  echo "setup: no Python with the moto server found; make one under the build folder (at the top of the checkout), then run scripts/setup.sh again:" >&2
  echo "  python3 -m venv $MOTO_VENV && $MOTO_VENV/bin/pip install $MOTO_PINS" >&2
  exit 1
fi

# Programs the README's walk-through uses beside the build: curl (installed
# above) and, for its optional look at the Elastic IPs, the aws command.
if ! command -v aws >/dev/null 2>&1; then
  echo "setup: the README's look at the Elastic IPs (aws ec2 describe-addresses) needs the aws command: apt-get install awscli"
fi

# TRELMARK_WERROR only when given: a build folder keeps its own setting
# (scripts/main_job.sh after scripts/test.sh would otherwise rebuild it all).
# TRELMARK_DEBUG_INFO and TRELMARK_UNITY_BUILD the same way.
options=()
[ -z "${TRELMARK_WERROR:-}" ] || options+=(-DTRELMARK_WERROR="$TRELMARK_WERROR")
[ -z "${TRELMARK_DEBUG_INFO:-}" ] || options+=(-DTRELMARK_DEBUG_INFO="$TRELMARK_DEBUG_INFO")
[ -z "${TRELMARK_UNITY_BUILD:-}" ] || options+=(-DTRELMARK_UNITY_BUILD="$TRELMARK_UNITY_BUILD")
cmake -S . -B "$BUILD_DIR" -DTRELMARK_PYTHON="$PYTHON" "${options[@]}" >/dev/null
echo "setup: ready (build folder $BUILD_DIR, moto from $PYTHON)"
