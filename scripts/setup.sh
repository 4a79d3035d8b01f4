#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the external checks need.
# Quiet and idempotent: when everything is present it only asks dpkg.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-all-dev libboost-url1.81-dev
  libjsoncpp-dev rapidjson-dev libinih-dev libflac++-dev libssl-dev openssl
  lighttpd lighttpd-mod-openssl
  apache2 apache2-utils wrk
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  python3 python3-cryptography
  ffmpeg flac
  jq
  iproute2 tzdata
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]}"
# The web servers are only started by the tests, on loopback ports of their own:
# keep their packages from starting system services on ports 80 and 443.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  own_policy=1
fi
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
[ "$own_policy" -eq 0 ] || "${sudo_cmd[@]}" rm -f "$policy"
