# Sourced by the install scripts: apt_install NAME... installs Debian packages
# without their recommendations, as root or through sudo.
apt_install() {
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "$(basename "$0"): need root or sudo to install: $*" >&2
      return 1
    fi
    sudo=(sudo)
  fi
  echo "$(basename "$0"): installing $*" >&2
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "$@"
}

# True when the Debian package NAME is installed.
apt_installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}
