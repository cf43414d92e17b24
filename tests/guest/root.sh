# Sourced by the fixture builders: the Debian archive this machine reads and the guest system's
# Debian root, built once per content in a cache whose lock the caller holds.
#
#   pelmor_debian_mirrors      sets mirror and security: the first Debian mirror in the machine's
#                              sources (PELMOR_DEBIAN_MIRROR overrides it) and its security mirror
#   pelmor_guest_root CACHE    sets root_key and root: the guest's root folder under CACHE, built
#                              from tests/guest/image when it is not there yet

source "$(dirname "${BASH_SOURCE[0]}")/debian-mirror.sh"

pelmor_debian_mirrors() {
  mirror="$(pelmor_debian_mirror)"
  security="$(pelmor_sources_uri '/debian-security/?$' | head -n 1)"
}

# Stay on one file system: an interrupted build may leave the host's /dev or /proc mounted inside.
pelmor_wipe() { rm -rf --one-file-system "$@"; }

pelmor_guest_root() {
  local cache="$1" files started
  files="$(dirname "${BASH_SOURCE[0]}")/image"
  pelmor_debian_mirrors
  # The root depends on the image's files and the archive only.
  root_key="$( { cat "$files"/*; echo "$mirror $security"; } | sha256sum | cut -c1-16)"
  local base="$cache/root-$root_key"
  root="$base/root"
  [ -f "$base/done" ] && return 0
  pelmor_wipe "$base" && mkdir -p "$base"
  started=$SECONDS
  "$files/build-root" "$root" "$mirror" "$security"
  echo "build-guest-image: Debian root built in $((SECONDS - started)) s" >&2
  touch "$base/done"
}
