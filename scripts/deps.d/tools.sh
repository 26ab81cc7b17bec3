#!/usr/bin/env bash
# Best effort: the current releases of streamlink and yt-dlp from the Python
# package index, in a private environment (third_party/tools) that the build
# links into the program's bin/ folder, where the program looks first.
# Debian's packages stay installed as the fall-back. When the index cannot be
# reached this prints one warning line and never fails the set-up.
# LUMARET_NO_TOOL_UPDATE=1 skips it.
set -uo pipefail
cd "$(dirname "$0")/../.."
[[ -n "${LUMARET_NO_TOOL_UPDATE:-}" ]] && exit 0

VENV=third_party/tools
stamp=$VENV/.updated
# At most once a day after a success.
if [[ -f $stamp && -n $(find "$stamp" -mmin -1440 2>/dev/null) ]]; then exit 0; fi

warn() { echo "deps: warning: $1; Debian's streamlink and yt-dlp are used" >&2; }
mkdir -p third_party
if [[ ! -x $VENV/bin/pip ]]; then
  rm -rf "$VENV"
  if ! /usr/bin/python3 -m venv "$VENV" >/dev/null 2>&1; then
    warn "no private Python environment could be made"
    exit 0
  fi
fi
if "$VENV/bin/pip" install --quiet --disable-pip-version-check --no-input --timeout 5 --retries 0 \
     --upgrade streamlink "yt-dlp[default]" >/dev/null 2>&1; then
  touch "$stamp"
else
  warn "current releases could not be installed from the Python package index"
fi
exit 0
