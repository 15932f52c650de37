# Sourced by windows-libs and linux-libs: libraries built once per machine from
# Debian's source packages, fetched with apt's source client through a source
# list of our own (the machine's apt configuration is left as it is), into a
# cache outside any build tree, one folder per set of versions, so that every
# build on this machine (a fresh clone included) reuses it:
#   $CACHE_ROOT/<key>/
#     include/ lib/          what the build links
#     versions               the source packages and tools it was built from
#
# Each package is built from the newest version of Debian's lists that the
# mirror serves (Debian's security updates reach the agents that way), and a
# cached build is used only when it holds exactly those versions and the same
# toolchain. The lists and the versions chosen from them live in one folder
# shared by both scripts ($HOLDRA_DEBIAN_SOURCES, default
# ~/.cache/holdra-debian-sources), so that the Linux and the Windows agent
# bundle the same OpenSSL, curl and libzip:
#   lists/ cache/ sources.list   apt's state for our source list
#   updated                      touched when the lists were last refreshed
#   chosen/<package>             "VERSION [NEWER]": the newest version the
#                                mirror serves, and a newer one the lists name
#                                that it does not serve (if any)
# The lists are refreshed once a day at most, and the versions chosen again
# after each refresh, and hourly while a newer version is not served:
# a probe of the source files' addresses (HEAD requests), so that the sources
# themselves are downloaded once, by the build.
#
# The sourcing script sets NAME (its name, for messages), CACHE_ROOT,
# PACKAGES (the source packages, in build order) and TOOLCHAIN (lines "name
# version" of what else the result depends on: compiler, headers), defines
# build_libraries STAGE (which unpacks each package with `fetch NAME` and
# installs into STAGE), and calls source_builds_main "$@". The last line
# printed is the folder. Arguments:
#   --print    only print the folder of the cached build of the versions
#              chosen last, building nothing and never reaching the network;
#   --newest   probe the mirror now and print "package version" of the newest
#              version of the lists (those the build chose from, fetched
#              first if there are none) that it serves, one line per
#              package, building nothing (exit status 3 when the lists or
#              the mirror cannot be reached).
# Environment: HOLDRA_SOURCE_WARNINGS=off leaves out the warning about newer
# versions the mirror does not serve (scripts/setup, whose first script said it).

# libcurl as the agent uses it: HTTP and HTTPS, through proxies, over OpenSSL
# and zlib (the caller adds where they are), nothing else.
CURL_AGENT_OPTIONS=(--disable-shared --enable-static --with-zlib --enable-http --enable-proxy
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt --disable-manual --disable-docs --disable-ntlm-wb
  --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-nghttp2
  --without-librtmp --without-libssh2 --without-libgsasl)

# OpenSSL as both agents link it: static, no loadable modules or engines, no
# tests (the caller adds the target and where it goes).
OPENSSL_AGENT_OPTIONS=(no-shared no-tests no-module no-dso no-engine)

# The list names the source archives of the Debian repositories this machine
# already uses (its own mirrors), checked with Debian's archive keyring.
source_builds_apt_setup() {
  APT_DIR=${HOLDRA_DEBIAN_SOURCES:-${XDG_CACHE_HOME:-$HOME/.cache}/holdra-debian-sources}
  mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial" "$APT_DIR/chosen" "$CACHE_ROOT"
  local filter repositories=""
  for filter in "Origin: Debian" "Component: main"; do
    repositories=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' "$filter" \
                     2>/dev/null | sort -u | grep .) && break
  done
  [ -n "$repositories" ] || { echo "$NAME: this machine's apt sources name no Debian repository" >&2; exit 1; }
  while read -r uri suite; do
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main"
  done <<<"$repositories" >"$APT_DIR/sources.list.new.$$"
  mv -f "$APT_DIR/sources.list.new.$$" "$APT_DIR/sources.list"
  APT_OPTS=(-o "Dir::Etc::SourceList=$APT_DIR/sources.list" -o Dir::Etc::SourceParts=/dev/null
            -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache=$APT_DIR/cache" -o APT::Sandbox::User=root)
}

# The versions of a source package in our lists, newest first.
source_versions() {
  apt-cache "${APT_OPTS[@]}" showsrc "$1" | awk '/^Version:/ {print $2}' | sort -rV | uniq
}

# Whether the mirror serves every file of version $2 of source package $1:
# 0 it does, 1 it does not, 3 the mirror cannot be reached. HEAD requests
# only, through apt's HTTP proxy when it has one.
source_served() {
  local uris uri code proxy=""
  uris=$(apt-get -qq "${APT_OPTS[@]}" source --print-uris --only-source "$1=$2" 2>/dev/null |
           sed -n "s/^'\([^']*\)'.*/\1/p") || return 1
  [ -n "$uris" ] || return 1
  eval "$(apt-config "${APT_OPTS[@]}" shell proxy Acquire::http::Proxy)"
  [ "$proxy" = DIRECT ] && proxy=""
  for uri in $uris; do
    case $uri in
      http://* | https://*) ;;
      *) continue ;;  # a mirror reached otherwise (a local file, a CD): the fetch tells
    esac
    code=$(http_proxy=${proxy:-${http_proxy:-}} curl -sSIL --max-time 60 -o /dev/null -w '%{http_code}' \
             -- "$uri" 2>/dev/null) || return 3
    [ "$code" = 200 ] || return 1
  done
}

# Prints "VERSION [NEWER]" of source package $1: the newest version of the
# lists that the mirror serves, and the newest listed one it does not serve
# when that is newer.
newest_served() {
  local v newer="" rc
  for v in $(source_versions "$1"); do
    rc=0
    source_served "$1" "$v" || rc=$?
    case $rc in
      0) echo "$v${newer:+ $newer}"; return 0 ;;
      3) echo "$NAME: cannot reach the mirror of the source package $1" >&2; return 3 ;;
      *) newer=${newer:-$v} ;;
    esac
  done
  echo "$NAME: the mirror serves no listed version of the source package $1" >&2
  return 1
}

# The version chosen for source package $1.
chosen_version() {
  local v
  read -r v _ 2>/dev/null <"$APT_DIR/chosen/$1" && [ -n "$v" ] || return 1
  echo "$v"
}

# The lists refreshed when older than $1 minutes (none: when there are none);
# takes the lock of the shared folder (fd 8), held until the script ends or
# releases it.
source_lists_refresh() {
  exec 8>"$APT_DIR/.lock"
  flock 8
  if [ ! -f "$APT_DIR/updated" ] || { [ -n "${1:-}" ] && [ -z "$(find "$APT_DIR/updated" -mmin "-$1")" ]; }; then
    apt-get -qq "${APT_OPTS[@]}" update || { echo "$NAME: cannot refresh the source lists" >&2; return 3; }
    touch "$APT_DIR/updated"
  fi
}

# The versions chosen again after a refresh of the lists, where none was
# chosen yet, and where the mirror did not serve a newer version an hour ago.
source_builds_choose() {
  source_lists_refresh 1440 || exit $?
  local p line v newer
  for p in "${PACKAGES[@]}"; do
    newer=""
    read -r v newer 2>/dev/null <"$APT_DIR/chosen/$p" || true
    if [ ! -s "$APT_DIR/chosen/$p" ] || [ "$APT_DIR/updated" -nt "$APT_DIR/chosen/$p" ]; then
      line=$(newest_served "$p")
    elif [ -n "$newer" ] && [ -z "$(find "$APT_DIR/chosen/$p" -mmin -60)" ]; then
      # The earlier choice stands while the mirror cannot be asked.
      line=$(newest_served "$p" 2>/dev/null) || continue
    else
      continue
    fi
    echo "$line" >"$APT_DIR/chosen/$p.new.$$"
    mv -f "$APT_DIR/chosen/$p.new.$$" "$APT_DIR/chosen/$p"
  done
  exec 8>&-
}

# One line per package whose lists name a newer version than the one chosen.
source_builds_warn() {
  local p v newer
  [ "${HOLDRA_SOURCE_WARNINGS:-on}" = off ] && return 0
  for p in "${PACKAGES[@]}"; do
    read -r v newer <"$APT_DIR/chosen/$p"
    if [ -n "$newer" ]; then
      echo "$NAME: warning: Debian lists $p $newer but its mirror does not serve it; using $p $v" >&2
    fi
  done
}

# Unpacks the chosen version of source package $1; prints the unpacked folder.
fetch() {
  local v
  v=$(chosen_version "$1")
  if ! (cd "$WORK" && apt-get -qq "${APT_OPTS[@]}" source --only-source "$1=$v" >/dev/null 2>&1); then
    echo "$NAME: cannot fetch the source package $1 $v" >&2
    return 1
  fi
  find "$WORK" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1
}

# The versions file of a build of the chosen versions with TOOLCHAIN.
expected_versions() {
  local p v line
  for p in "${PACKAGES[@]}"; do
    v=$(chosen_version "$p") || return 1
    echo "$p $v"
  done
  for line in "${TOOLCHAIN[@]}"; do
    echo "$line"
  done
}

source_builds_main() {
  source_builds_apt_setup
  local mode=${1:-}
  if [ "$mode" = --newest ]; then
    source_lists_refresh || exit $?
    exec 8>&-
    local p line
    for p in "${PACKAGES[@]}"; do
      line=$(newest_served "$p") || exit $?
      echo "$p ${line%% *}"
    done
    exit 0
  fi
  if [ "$mode" != --print ]; then
    source_builds_choose
    source_builds_warn
  fi
  local expected key="" p
  expected=$(expected_versions) || { echo "$NAME: not built yet" >&2; exit 1; }
  for p in "${PACKAGES[@]}"; do
    key+="$p-$(chosen_version "$p")_"
  done
  key=$(printf '%s' "${key}${TOOLCHAIN[*]}" | tr -c 'A-Za-z0-9.+-' '_')
  if [ -f "$CACHE_ROOT/$key/versions" ] && [ "$(cat "$CACHE_ROOT/$key/versions")" = "$expected" ]; then
    echo "$CACHE_ROOT/$key"
    exit 0
  fi
  if [ "$mode" = --print ]; then
    echo "$NAME: not built yet" >&2
    exit 1
  fi

  # One build at a time per cache: a second set-up on this machine (another
  # clone, a parallel build) waits, then finds the first one's result.
  exec 9>"$CACHE_ROOT/.lock"
  flock 9
  if [ -f "$CACHE_ROOT/$key/versions" ] && [ "$(cat "$CACHE_ROOT/$key/versions")" = "$expected" ]; then
    echo "$CACHE_ROOT/$key"
    exit 0
  fi
  WORK=$(mktemp -d "$CACHE_ROOT/build.XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
  local stage="$WORK/prefix"
  mkdir -p "$stage"
  echo "$NAME: building $(printf '%s' "$expected" | head -n ${#PACKAGES[@]} | paste -sd, | sed 's/,/, /g')" \
       "(once per machine)" >&2
  build_libraries "$stage"
  echo "$expected" >"$stage/versions"
  rm -rf "$stage/share" "$stage/bin" "$stage/lib/pkgconfig" "$stage/lib/cmake" "$stage/ssl"
  rm -rf "${CACHE_ROOT:?}/$key"
  mv -T "$stage" "$CACHE_ROOT/$key"
  echo "$CACHE_ROOT/$key"
}
