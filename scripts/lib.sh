# Shared by the scripts: the package list without comments. A line may name a command after the
# package: the package is left out where that command is already installed (NodeSource's nodejs
# brings its own npm and conflicts with Debian's).
pelmor_packages() {
  local package command
  while read -r package command; do
    [ -n "$command" ] && command -v "$command" >/dev/null 2>&1 && continue
    echo "$package"
  done < <(grep -v '^\s*#' "$(dirname "${BASH_SOURCE[0]}")/packages" | grep -v '^\s*$')
}
