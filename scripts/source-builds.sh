# Sourced by windows-libs and linux-libs: libraries built once per machine from
# Debian's source packages, fetched with apt's source client through a source
# list of our own (the machine's apt configuration is left as it is), into a
# cache outside any build tree, one folder per set of versions, so that every
# build on this machine (a fresh clone included) reuses it:
#   $CACHE_ROOT/<key>/
#     include/ lib/          what the build links
#     versions               the source packages and tools it was built from
#
# The sourcing script sets NAME (its name, for messages), CACHE_ROOT,
# PACKAGES (the source packages, in build order) and TOOLCHAIN (lines "name
# version" of what else the result depends on: compiler, headers), defines
# build_libraries STAGE (which unpacks each package with `fetch NAME` and
# installs into STAGE), and calls source_builds_main "$@". The last line
# printed is the folder. Argument --print: only print the folder of a cached
# build, building nothing and never reaching the network.

# libcurl as the agent uses it: HTTP and HTTPS, through proxies, over OpenSSL
# and zlib (the caller adds where they are), nothing else.
CURL_AGENT_OPTIONS=(--disable-shared --enable-static --with-zlib --enable-http --enable-proxy
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt --disable-manual --disable-docs --disable-ntlm-wb
  --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-nghttp2
  --without-librtmp --without-libssh2 --without-libgsasl)

# apt's state for our own source list lives in the cache too. The list names
# the source archives of the Debian repositories this machine already uses
# (its own mirrors), checked with Debian's archive keyring.
source_builds_apt_setup() {
  APT_DIR="$CACHE_ROOT/apt"
  mkdir -p "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
  local filter repositories=""
  for filter in "Origin: Debian" "Component: main"; do
    repositories=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' "$filter" \
                     2>/dev/null | sort -u | grep .) && break
  done
  [ -n "$repositories" ] || { echo "$NAME: this machine's apt sources name no Debian repository" >&2; exit 1; }
  while read -r uri suite; do
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main"
  done <<<"$repositories" >"$APT_DIR/sources.list.new"
  mv -f "$APT_DIR/sources.list.new" "$APT_DIR/sources.list"
  APT_OPTS=(-o "Dir::Etc::SourceList=$APT_DIR/sources.list" -o Dir::Etc::SourceParts=/dev/null
            -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache=$APT_DIR/cache" -o APT::Sandbox::User=root)
}

# The versions of a source package in our lists, newest first.
source_versions() {
  apt-cache "${APT_OPTS[@]}" showsrc "$1" | awk '/^Version:/ {print $2}' | sort -rV | uniq
}

# A cached build is reused while it holds every package of PACKAGES, its
# versions are still offered by the lists and the toolchain is the same.
still_offered() {  # $1: a cached build's versions file
  local p v line
  for p in "${PACKAGES[@]}"; do
    grep -q "^$p " "$1" || return 1
  done
  while read -r p v; do
    for line in "${TOOLCHAIN[@]}"; do
      if [ "${line%% *}" = "$p" ]; then
        [ "${line#* }" = "$v" ] || return 1
        continue 2
      fi
    done
    source_versions "$p" | grep -qxF -- "$v" || return 1
  done <"$1"
}

# Unpacks the newest version of source package $1 that can be fetched (a
# mirror may list a version it does not serve) and records it in
# $WORK/$1.version; prints the unpacked folder.
fetch() {
  local v
  for v in $(source_versions "$1"); do
    if (cd "$WORK" && apt-get -qq "${APT_OPTS[@]}" source --only-source "$1=$v" >/dev/null 2>&1); then
      echo "$v" >"$WORK/$1.version"
      find "$WORK" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1
      return 0
    fi
    rm -rf "$WORK/$1"[-_]*
  done
  echo "$NAME: cannot fetch the source package $1" >&2
  return 1
}

source_builds_main() {
  source_builds_apt_setup
  # One build at a time per cache: a second set-up on this machine (another
  # clone, a parallel build) waits, then finds the first one's result.
  if [ "${1:-}" != "--print" ]; then
    exec 9>"$CACHE_ROOT/.lock"
    flock 9
  fi
  # The lists are refreshed once a day at most: the key of a cached build
  # must not move with every run, and the network is not needed while it holds.
  if [ "${1:-}" != "--print" ] &&
     [ -z "$(find "$APT_DIR/lists" -maxdepth 1 -name '*Sources*' -mmin -1440 2>/dev/null | head -1)" ]; then
    apt-get -qq "${APT_OPTS[@]}" update
  fi
  local versions
  for versions in $(ls -1d "$CACHE_ROOT"/*/versions 2>/dev/null | sort -r); do
    if still_offered "$versions"; then
      dirname "$versions"
      exit 0
    fi
  done
  if [ "${1:-}" = "--print" ]; then
    echo "$NAME: not built yet" >&2
    exit 1
  fi

  WORK=$(mktemp -d "$CACHE_ROOT/build.XXXXXX")
  trap 'rm -rf "$WORK"' EXIT
  local stage="$WORK/prefix" key="" p line
  mkdir -p "$stage"
  build_libraries "$stage"
  for p in "${PACKAGES[@]}"; do
    echo "$p $(cat "$WORK/$p.version")" >>"$stage/versions"
    key+="$p-$(cat "$WORK/$p.version")_"
  done
  for line in "${TOOLCHAIN[@]}"; do
    echo "$line" >>"$stage/versions"
  done
  key=$(printf '%s' "${key}${TOOLCHAIN[*]}" | tr -c 'A-Za-z0-9.+-' '_')
  rm -rf "$stage/share" "$stage/bin" "$stage/lib/pkgconfig" "$stage/lib/cmake"
  # Another build of the same key may have finished meanwhile: the first stays.
  mv -T "$stage" "$CACHE_ROOT/$key" 2>/dev/null || true
  echo "$CACHE_ROOT/$key"
}
