# Shared by the project's scripts: the Debian packages they need (`need_packages PKG...` installs those that are
# missing, with one apt-get update before the first install), the shared build tree, and the daemon's activation.
need_packages()
{
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "missing packages: ${missing[*]} (run as root to install them)" >&2
        return 1
    fi
    echo "installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What building the daemon needs.
BUILD_PACKAGES=(cmake make g++ pkg-config libglib2.0-dev libsystemd-dev libjson-glib-dev scdoc)
# What the tests and the demo need beyond the build: a bus, the responder, namespaces and a few tools.
RUN_PACKAGES=(dbus-daemon dbus-bin avahi-daemon avahi-utils iproute2 util-linux mount procps libglib2.0-bin)
TEST_PACKAGES=(googletest libgtest-dev libgmock-dev systemd man-db groff-base
    # The daemon's stop is held under gdb where its name has gone, to send it a call at that moment.
    gdb
    # The formatting check of ./scripts/test.
    clang-format-14
    # tests/rig/claim-host-name, the peer that takes the device's host name.
    python3-zeroconf
    # nm, with which scripts/lib/system-provider.sh checks what its libdns_sd exports and the daemon defines.
    binutils
    # tests/booted builds the package and boots a Debian guest under systemd-nspawn on a tree made by mmdebstrap.
    systemd-container mmdebstrap build-essential debhelper dpkg-dev fakeroot lintian)
# What the benchmark runs beside the daemon, to compare with it (avahi-browse comes with RUN_PACKAGES).
BENCH_PACKAGES=(python3-zeroconf)
# What the fuzz targets need beyond the build: clang, and libFuzzer's runtime, which Debian's clang only recommends.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# What building and checking the Debian package needs.
PACKAGE_PACKAGES=(build-essential debhelper dpkg-dev lintian systemd)

# The build tree the scripts share.
project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${BUILD_DIR:-$project_root/build}

# configure_and_build [CMAKE_OPTION...] [-- TARGET...]: configures $build_dir and builds the targets named (all of
# them when none is).
configure_and_build()
{
    local options=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        options+=("$1")
        shift
    done
    [ $# -eq 0 ] || shift
    cmake -S "$project_root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
    cmake --build "$build_dir" -j "$(nproc)" ${1:+--target "$@"}
}

# Lets the bus whose activation directory is $1 start the built daemon on demand, as the system's bus would. A bus
# without an activation helper starts it as the bus's own user, whatever User= says. The daemon of a sanitized tree
# (cmake -DSANITIZE=..., which writes sanitize.env) runs under the settings its tests run under, and since the bus
# swallows its standard error, it writes any report to $build_dir/sanitizer-reports/mdns-discoveryd.PID.
install_daemon_activation()
{
    local exec=$build_dir/src/mdns-discoveryd line
    if [ -f "$build_dir/sanitize.env" ]; then
        local reports=$build_dir/sanitizer-reports assignments=()
        mkdir -p "$reports"
        while IFS= read -r line; do
            case $line in
            # A process has one log_path, from whichever of these is read last: each names it.
            ASAN_OPTIONS=* | LSAN_OPTIONS=* | UBSAN_OPTIONS=*) line+=":log_path=$reports/mdns-discoveryd" ;;
            esac
            assignments+=("'$line'") # the bus splits Exec= as a shell would
        done <"$build_dir/sanitize.env"
        exec="/usr/bin/env ${assignments[*]} $exec"
        echo "sanitized daemon: any report goes to $reports/mdns-discoveryd.PID" >&2
    fi
    while IFS= read -r line || [ -n "$line" ]; do
        [[ $line == Exec=* ]] && line="Exec=$exec"
        printf '%s\n' "$line"
    done <"$build_dir/data/com.vorn.MDNSDiscovery1.service" >"$1/com.vorn.MDNSDiscovery1.service"
}
