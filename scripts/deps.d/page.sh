#!/usr/bin/env bash
# Page tests: playwright-core, pinned by tests/page/package-lock.json, into
# tests/page/node_modules (npm ci, no package scripts run). It drives Debian's
# chromium (page.list); no browser is ever downloaded.
# Quiet and idempotent: does nothing when the pinned version is in place.
set -euo pipefail
cd "$(dirname "$0")/../../tests/page"

if ! command -v npm >/dev/null 2>&1; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "deps: npm is missing (run as root to install it)" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm >/dev/null
fi

want=$(node -e 'process.stdout.write(require("./package-lock.json").packages["node_modules/playwright-core"].version)')
have=$(node -e 'try{process.stdout.write(require("./node_modules/playwright-core/package.json").version)}catch(e){}')
if [[ "$want" != "$have" ]]; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null
fi
