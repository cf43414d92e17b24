# Sourced by the fixture builders: where the machine's own Debian archive is.
#
#   pelmor_sources_uri PATTERN   the first URI of the machine's apt sources (deb822 or one-line)
#                                matching PATTERN, or nothing
#   pelmor_debian_mirror         PELMOR_DEBIAN_MIRROR, else the first Debian mirror of the
#                                machine's sources, else deb.debian.org
pelmor_sources_uri() {
  local pattern="$1"
  cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v p="$pattern" \
    '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i ~ p) { print $i; exit } }'
  { grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list || true; } |
    awk -v p="$pattern" '{ for (i = 2; i <= NF; i++) if ($i ~ p) { print $i; exit } }'
  return 0
}

pelmor_debian_mirror() {
  local mirror="${PELMOR_DEBIAN_MIRROR:-$(pelmor_sources_uri '/debian/?$' | head -n 1)}"
  echo "${mirror:-http://deb.debian.org/debian}"
}
