#!/bin/sh
# Installs what a fresh Debian machine lacks for building and testing, from
# Debian's packages only.  Sourced by the README's commands.
vorn_packages="cmake g++ make clang libclang-rt-14-dev g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 googletest winbind msitools icoutils openssl iproute2 util-linux file
  libedit-dev nlohmann-json3-dev"

vorn_install_deps() {
    missing=""
    for p in $vorn_packages; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
    done
    [ -z "$missing" ] && return 0
    echo "Installing:$missing"
    sudo=""
    [ "$(id -u)" = 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
}

# Node and npm (Debian's, unless the machine has them already) and the DAP
# client library the DAP server's tests use, installed from the committed
# lock file into build/npm.
vorn_install_npm_deps() {
    if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
        sudo=""
        [ "$(id -u)" = 0 ] || sudo="sudo"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nodejs npm
    fi
    src="$root/tests/tools/dap"
    dest="$root/build/npm"
    if [ -f "$dest/node_modules/.package-lock.json" ] && cmp -s "$src/package-lock.json" "$dest/package-lock.json"; then
        return 0
    fi
    mkdir -p "$dest"
    cp "$src/package.json" "$src/package-lock.json" "$dest/"
    # A failed or interrupted install is tried again once before giving up.
    (cd "$dest" && { npm ci --no-audit --no-fund --loglevel=error || npm ci --no-audit --no-fund --loglevel=error; })
}

# Prints the JDK 25 to use: JAVA_HOME when it names one, else the version-25
# JDK in the system's JVM directory.
vorn_find_jdk() {
    for home in ${JAVA_HOME:+"$JAVA_HOME"} /usr/lib/jvm/*; do
        [ -f "$home/release" ] && [ -f "$home/include/jvmti.h" ] || continue
        if grep -q '^JAVA_VERSION="25[."]' "$home/release"; then
            echo "$home"
            return 0
        fi
    done
    return 1
}

vorn_require_jdk() {
    if ! VORN_JDK=$(vorn_find_jdk); then
        echo "No JDK 25 found: set JAVA_HOME to a JDK 25, or install one under /usr/lib/jvm." >&2
        exit 1
    fi
    export VORN_JDK
}
