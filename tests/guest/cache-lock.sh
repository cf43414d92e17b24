# Sourced by the fixture builders: one process builds a cached fixture, the others wait for it.
#
#   pelmor_cache_lock DIR   takes an exclusive lock on DIR/.lock, held on descriptor 9 until the
#                           script exits
pelmor_cache_lock() {
  mkdir -p "$1"
  exec 9>"$1/.lock"
  flock 9
}
