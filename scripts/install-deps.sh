#!/usr/bin/env bash
# Installs every Debian package the project builds, tests or benchmarks with.
# Idempotent: only missing packages are installed, and the package lists are
# refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache lld mold pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libfmt-dev libssl-dev libsodium-dev zlib1g-dev libzstd-dev liblzma-dev
  libfyaml-dev libre2-dev libmaxminddb-dev libpcre2-dev libarchive-dev libpsl-dev liblmdb-dev
  libssh2-1-dev
  # test peers and tools
  python3 curl netcat-openbsd iproute2 procps openssl age microsocks tinyproxy dante-server dnsmasq
  stunnel4 bind9-dnsutils unbound nftables squid strace openssh-server openssh-client
  # TLS engine: certificate decompression and interop peers
  libbrotli-dev gnutls-bin nginx-light
  # carriers, multiplexing, DoH and the REST controller
  libnghttp2-dev python3-websockets dnsdist
  # Shadowsocks family, VMess/VLESS/Trojan peers
  shadowsocks-libev simple-obfs shadowsocks-v2ray-plugin trojan v2ray
  # kcptun: the raw Snappy codec, Twofish (libgcrypt) and the Debian peer
  libsnappy-dev libgcrypt20-dev kcptun
  # TUN: rtnetlink, QUIC Initial vectors
  libmnl-dev python3-cryptography
  # WireGuard peer of the wireguard proxy type
  wireguard-go wireguard-tools
  # OpenVPN: comp-lzo decompression, and the server peer of the openvpn proxy type
  liblzo2-dev openvpn
  # the desktop runner under a virtual display, browser checks
  libx11-dev libxrandr-dev xvfb x11-utils xdotool imagemagick chromium
  # QUIC and HTTP/3 peers: quic-go programs the tests build, ngtcp2's examples
  golang-go golang-golang-x-net-dev golang-golang-x-crypto-dev golang-github-lucas-clemente-quic-go-dev ngtcp2-client ngtcp2-server
)

# Fuzzing (clang with libFuzzer), run by the tests in CI.
PACKAGES+=(clang-14 libclang-rt-14-dev lld-14)
# Peers of the side-by-side benchmarks only: `install-deps.sh --bench`.
if [[ "${1:-}" == "--bench" ]]; then
  PACKAGES+=(dnsperf linux-perf wrk)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
