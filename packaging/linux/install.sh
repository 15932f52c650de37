#!/bin/bash
# Installs the agent that lies beside this script over an existing
# installation, in place. The agent's self-update unpacks the update archive
# into a private folder and runs
#     /bin/bash install.sh INSTALLATION_DIRECTORY
# (without the argument the working directory is taken: the service runs in its
# installation directory).
#
# Only `agent`, `BUNDLED` (the manifest of the libraries built into the
# agent, when the package has one) and `VERSION` are replaced; etc/ (keys,
# configuration) and var/ (state, logs) are left as they are. Each new file is
# written under a name of our own that mktemp creates exclusively inside the
# installation, flushed to disk, and renamed over the old one: a run stopped at
# any instant leaves the old file or the new one, never part of one, and never
# writes through a link it did not create. The agent goes first and VERSION
# last, because the running agent ends itself when VERSION changes and the
# service manager starts the new one. A run stopped between the renames leaves
# the new agent with the old VERSION: it starts, and its start logs that the
# update did not reach the version it expected.
#
# Exit status: 0 installed; 1 refused (not an installation, or a bad package);
# 2 failed while writing (the old installation is left in use).
set -euo pipefail
umask 077
export LC_ALL=C

LOG_FILE=${HOLDRA_INSTALL_LOG:-/var/log/tavrin-ostrel-agent-install.log}

say() {
  local line
  line="$(date -u '+%Y-%m-%d %H:%M:%S') install.sh: $*"
  printf '%s\n' "$line" >&2
  # The log is optional: a folder we may not write (or a link in the way) is not
  # a reason to fail the installation.
  if [[ -d ${LOG_FILE%/*} && ! -L $LOG_FILE ]]; then
    printf '%s\n' "$line" 2>/dev/null >>"$LOG_FILE" || true
  fi
}

refuse() {
  say "refused: $*"
  exit 1
}

# A regular file that is not a link.
plain_file() { [[ -f $1 && ! -L $1 ]]; }
plain_dir() { [[ -d $1 && ! -L $1 ]]; }

source_dir=$(cd -P -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
target=${1:-$PWD}

# The package: an agent and a one-line version.
plain_file "$source_dir/agent" || refuse "the package holds no agent"
plain_file "$source_dir/VERSION" || refuse "the package holds no VERSION"
IFS= read -r new_version <"$source_dir/VERSION" || true
[[ $new_version =~ ^[0-9A-Za-z][0-9A-Za-z.+~_-]*$ ]] || refuse "the package's VERSION is not a version"

# The installation: an absolute path, not a link, holding an agent (not a link)
# and an etc folder (not a link). Everything below works from inside it, with
# names relative to it, so that no link on the way to it matters afterwards.
[[ $target == /* ]] || refuse "\"$target\" is not an absolute path"
[[ ! -L $target ]] || refuse "\"$target\" is a link"
plain_dir "$target" || refuse "\"$target\" is not a folder"
cd -P -- "$target" || refuse "cannot enter \"$target\""
target=$PWD
[[ $target != / ]] || refuse "the root folder is not an installation"
[[ $target != "$source_dir" ]] || refuse "the package cannot install over itself"
plain_file agent || refuse "\"$target\" holds no agent: not an installation"
plain_dir etc || refuse "\"$target\" holds no etc folder: not an installation"
for name in VERSION VERSION.bkp BUNDLED; do
  [[ ! -L $name ]] || refuse "\"$target/$name\" is a link"
done

old_version=
if plain_file VERSION; then IFS= read -r old_version <VERSION || true; fi
say "installing version $new_version over ${old_version:-an unknown version} in $target"

# Leftovers of an earlier run that was stopped: only our own names, only plain files.
find . -maxdepth 1 -type f -name '.install-*.new.*' -delete

staged=
cleanup() { if [[ -n $staged ]]; then rm -f -- "$staged"; fi; }
trap cleanup EXIT
trap 'exit 2' INT TERM HUP

# install_file SOURCE NAME MODE: NAME replaced by a copy of SOURCE.
install_file() {
  local source=$1 name=$2 mode=$3
  staged=$(mktemp "./.install-$name.new.XXXXXX") || return 1
  cat -- "$source" >"$staged" || return 1
  chmod "$mode" -- "$staged" || return 1
  sync -- "$staged" || return 1
  mv -f -T -- "$staged" "$name" || return 1
  staged=
}

if ! install_file "$source_dir/agent" agent 0755; then
  say "failed: the agent could not be written; the installation is unchanged"
  exit 2
fi
if plain_file "$source_dir/BUNDLED" && ! install_file "$source_dir/BUNDLED" BUNDLED 0644; then
  say "failed: BUNDLED could not be written; the new agent runs with version ${old_version:-unknown}"
  exit 2
fi
if ! install_file "$source_dir/VERSION" VERSION 0644; then
  say "failed: VERSION could not be written; the new agent runs with version ${old_version:-unknown}"
  exit 2
fi
sync -- . || true
say "installed version $new_version"
