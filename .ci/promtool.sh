#!/usr/bin/env bash
# Makes sure promtool (the alerting rules' checker) is on PATH for the tests of
# examples/bot/alerts.yml, installing the distribution's prometheus package when it is missing
# (as root, with apt-get). Prints promtool's path on stdout, everything else on stderr.
set -euo pipefail

say() { echo "promtool.sh: $*" >&2; }
die() { say "$*"; exit 1; }

if ! command -v promtool >/dev/null; then
  [ "$(id -u)" -eq 0 ] || die "promtool is not installed, and installing it needs root"
  command -v apt-get >/dev/null || die "promtool is not installed, and there is no apt-get to install it"
  say "installing the prometheus package"
  # Only the package's files are needed: no server is started for the tests.
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends prometheus; } >&2 \
    || die "apt-get could not install prometheus"
  command -v promtool >/dev/null || die "prometheus installed, but no promtool on PATH"
fi
command -v promtool
