#!/usr/bin/env bash
# Runs the shaped-link test of vesk_it_upload (an upload and a download through the exports) in a network
# namespace of its own, whose loopback runs at MTU 1500 behind a token bucket queue (tc tbf, 800 kbit/s).
# Exits 77 (skipped) with a message where the namespace or the queue cannot be made here (not root, no
# tc, a kernel without the tbf queue).
#   tests/integration/upload/shaped_link.sh VESK_IT_UPLOAD
set -euo pipefail
program=${1:?usage: shaped_link.sh VESK_IT_UPLOAD}

if ! unshare -n true 2>/dev/null; then
  echo "SKIPPED: no network namespace can be made here (unshare -n needs root)"
  exit 77
fi
if ! command -v tc >/dev/null; then
  echo "SKIPPED: tc (iproute2) is not installed"
  exit 77
fi
exec unshare -n bash -c '
  set -u
  if ! ip link set lo mtu 1500 up; then
    echo "SKIPPED: the loopback of the namespace cannot be set to MTU 1500"
    exit 77
  fi
  if ! tc qdisc add dev lo root tbf rate 800kbit burst 16kb latency 400ms; then
    echo "SKIPPED: the kernel refuses a tbf queue on lo"
    exit 77
  fi
  tc qdisc show dev lo
  exec "$1" --gtest_also_run_disabled_tests --gtest_filter="*DISABLED_ShapedLink*"
' shaped-link "$program"
