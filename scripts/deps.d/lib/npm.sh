# Sourced by the set-up steps in scripts/deps.d that install npm packages
# (never run on its own: scripts/deps runs only scripts/deps.d/*.sh).

# npm_ci_pinned PACKAGE [FILE]: in the current folder, installs what
# package-lock.json pins (npm ci, no package scripts run) unless the pinned
# version of PACKAGE is already in node_modules and FILE, when given, exists.
# Installs Debian's npm first when it is missing (as root only).
npm_ci_pinned() {
  local pkg=$1 file=${2:-} want have
  if ! command -v npm >/dev/null 2>&1; then
    if [[ $(id -u) -ne 0 ]]; then
      echo "deps: npm is missing (run as root to install it)" >&2
      exit 1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends npm >/dev/null
  fi
  want=$(node -e 'process.stdout.write(require("./package-lock.json").packages["node_modules/" + process.argv[1]].version)' "$pkg")
  have=$(node -e 'try{process.stdout.write(require("./node_modules/" + process.argv[1] + "/package.json").version)}catch(e){}' "$pkg")
  if [[ "$want" != "$have" || ( -n "$file" && ! -f "$file" ) ]]; then
    npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null
  fi
}
