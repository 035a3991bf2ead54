# Debian source packages for the Windows libraries, for build-deps and
# build-ffmpeg (sourced; they define say, die, cache and the array
# binary: source package -> the binary package whose installed version is
# built).
#
#   sources_lock           takes $cache/apt.lock (file descriptor 8): one
#                          script at a time updates the lists and downloads
#   sources_setup          the private apt state, its lists updated
#   sources_pin PKG...     sets version[PKG] and dsc[PKG], and appends each
#                          file's name, size and SHA256 to manifest
#   sources_verify         downloads the pinned files, checks them against
#                          the signed Sources index
#   sources_unlock
#
# A private apt state: deb-src copies of the machine's deb sources, own lists
# and caches, so the machine's apt configuration is left as it is. apt still
# checks each InRelease signature against the archive keyring.

declare -A pin=() version=() dsc=()
manifest=""
apt_state=$cache/apt
srcdir=$cache/sources

sources_lock() {
  exec 8>"$cache/apt.lock"
  flock 8
}

sources_unlock() {
  flock -u 8
}

sources_setup() {
  rm -rf "$apt_state/parts"
  mkdir -p "$apt_state/parts" "$apt_state/lists/partial" "$apt_state/cache/archives/partial"
  local f
  shopt -s nullglob
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" > "$apt_state/parts/$(basename "$f").list"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    sed -E 's/^Types:.*$/Types: deb-src/' "$f" > "$apt_state/parts/$(basename "$f")"
  done
  shopt -u nullglob
  apt_opts=(
    -o Dir::Etc::SourceList=/dev/null
    -o "Dir::Etc::SourceParts=$apt_state/parts"
    -o "Dir::State::Lists=$apt_state/lists"
    -o "Dir::Cache=$apt_state/cache"
    # Downloads run as the caller: apt's sandbox user (_apt) may not enter the
    # cache folder in the caller's home.
    -o APT::Sandbox::User=root
  )
  say "updating the private source lists"
  if ! apt-get "${apt_opts[@]}" -qq --error-on=any update >&2; then
    # Offline: the lists of the last run were verified when they came.
    compgen -G "$apt_state/lists/*InRelease*" >/dev/null || die "apt-get update failed"
    say "apt-get update failed; using the source lists of the last run"
  fi
  mkdir -p "$srcdir"
}

# The source version of each installed binary package. A mirror may list a
# security update's source without serving it (seen: the binary of glibc
# 2.36-9+deb12u15 was installable, its .dsc a 404), and the index keeps only
# the newest revision of a suite; then the newest Debian revision of the same
# upstream release that can be fetched stands in, and the build says so. The
# Wine tests compare the charts of both builds, so a change between revisions
# would not pass unseen.
sources_pin() {
  local arch p b installed want v uris d
  arch=$(dpkg --print-architecture)
  for p in "$@"; do
    b=${binary[$p]}
    installed=$(dpkg-query -W -f='${db:Status-Status} ${source:Version}' "$b:$arch" 2>/dev/null || true)
    [ "${installed%% *}" = installed ] || die "$b is not installed (run scripts/install-deps windows)"
    want=${installed#* }
    for v in $( { echo "$want"
                  apt-cache "${apt_opts[@]}" showsrc "$p" 2>/dev/null | sed -n 's/^Version: //p' |
                    awk -v u="${want%-*}-" 'index($0, u) == 1' | sort -rV; } | awk '!seen[$0]++'); do
      (cd "$srcdir" && apt-get "${apt_opts[@]}" -qq source --download-only "$p=$v" >/dev/null 2>&1) || true
      if [ -f "$srcdir/${p}_${v#*:}.dsc" ]; then
        pin[$p]=$v
        break
      fi
    done
    [ -n "${pin[$p]:-}" ] || die "no source of $p ${want%-*} can be fetched (installed: $b $want)"
    [ "${pin[$p]}" = "$want" ] ||
      say "$p $want (the installed $b) has no source on the mirror; using $p ${pin[$p]}"
  done
  for p in "$@"; do
    uris=$(apt-get "${apt_opts[@]}" -qq source --print-uris "$p=${pin[$p]}" 2>/dev/null) ||
      die "no source package $p ${pin[$p]}"
    d=$(awk '$2 ~ /\.dsc$/ {print $2}' <<<"$uris")
    [ -n "$d" ] || die "no .dsc for $p"
    v=${d#"${p}_"}
    version[$p]=${v%.dsc}
    dsc[$p]=$d
    # name, size and SHA256 of every file, as the signed Sources index lists them
    manifest+=$(awk '{print $2, $3, $4}' <<<"$uris")$'\n'
  done
}

# Downloads (apt skips files it already has with the right hash), then checks
# every file's SHA256 against the signed index. Upstream signatures (.asc)
# the mirror does not serve are only reported: the tarball's hash is checked.
sources_verify() {
  local p name size hash want got
  for p in "${!version[@]}"; do
    (cd "$srcdir" && apt-get "${apt_opts[@]}" -qq source --download-only "$p=${version[$p]}" >/dev/null 2>&1) || true
  done
  while read -r name size hash; do
    [ -n "$name" ] || continue
    if [ ! -f "$srcdir/$name" ]; then
      case $name in
        *.asc) say "not on the mirror: $name (its tarball is checked by hash)"; continue ;;
        *) die "download failed: $name" ;;
      esac
    fi
    want=${hash#SHA256:}
    [ "$want" != "$hash" ] || die "no SHA256 listed for $name"
    got=$(sha256sum "$srcdir/$name" | cut -d' ' -f1)
    [ "$got" = "$want" ] || die "SHA256 mismatch for $name"
    [ "$(stat -c %s "$srcdir/$name")" = "$size" ] || die "size mismatch for $name"
  done <<<"$manifest"
  say "all source files match the signed Sources index"
}
