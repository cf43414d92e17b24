# Shared by the scripts: the package list without comments.
pelmor_packages() {
  grep -v '^\s*#' "$(dirname "${BASH_SOURCE[0]}")/packages" | grep -v '^\s*$'
}
