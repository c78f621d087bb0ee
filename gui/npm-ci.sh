#!/bin/sh
# Installs the web page's npm packages from the committed lock file into
# DIR/node_modules, unless they were installed from this very lock file
# already. Several build directories share DIR, so one install runs at a time.
set -eu
dir=$1
npm=${NPM:-npm}
cd "$dir"
exec 9>"$dir/node_modules.lock"
flock 9
want=$(sha256sum package-lock.json package.json | sha256sum | cut -d' ' -f1)
have=$(cat node_modules/.installed-from 2>/dev/null || true)
if [ "$want" != "$have" ]; then
  "$npm" ci --no-audit --no-fund --loglevel=error
  echo "$want" > node_modules/.installed-from
fi
