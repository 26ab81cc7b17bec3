#!/usr/bin/env bash
# Page tests: playwright-core, pinned by tests/page/package-lock.json, into
# tests/page/node_modules (npm ci, no package scripts run). It drives Debian's
# chromium (page.list); no browser is ever downloaded.
# Quiet and idempotent: does nothing when the pinned version is in place.
set -euo pipefail
source "$(dirname "$0")/lib/npm.sh"
cd "$(dirname "$0")/../../tests/page"

PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm_ci_pinned playwright-core
