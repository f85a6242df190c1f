#!/bin/bash
# usage: system-provider.sh [CMAKE_OPTION...]
# Builds the daemon with -DDNSSD_PROVIDER=system as it would be built on a platform that ships its own libdns_sd, and
# shows that it works: this project's avahi provider, built as a shared libdns_sd that exports the calls of dns_sd.h
# alone (build-system/provider/), is installed with dns_sd.h in a temporary prefix; the daemon, the client and the
# tests are configured against that prefix in build-system/daemon/ (SYSTEM_BUILD_DIR moves both) and built, and the
# engine's unit tests and a discovery on a namespace rig run there. A platform's library knows nothing of
# dnssd_responder.h, so the daemon must take those calls from lib/dnssd/responder_unknown.cpp: no host name from the
# responder (its own host is then known by the system's host name) and every browse acknowledged. The CMake options
# given go to both trees. Fails on the first step that fails; the prefix is removed however it ends.
set -euo pipefail
. "$(dirname "$0")/packages.sh"

system_dir=${SYSTEM_BUILD_DIR:-$project_root/build-system}
provider_dir=$system_dir/provider
daemon_dir=$system_dir/daemon
jobs=$(($(nproc) > 4 ? 4 : $(nproc)))
# The one discovery on the rig: every peer host found with its services, and the device's own host, which advertises
# a service too, left out by the system's host name alone.
RIG_DISCOVERY_TEST='DiscoveryOnRig.FindsEveryPeerHostOnceWithItsServicesAndLeavesTheDeviceOut'

prefix=
cleanup()
{
    [ -z "$prefix" ] || rm -rf "$prefix"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The calls dns_sd.h declares, one a line, sorted: what the stand-in library must export, and all it may export.
dns_sd_calls()
{
    grep -oE 'DNSSD_API \*?[A-Za-z_][A-Za-z0-9_]*\(' "$project_root/lib/dnssd/include/dns_sd.h" |
        sed -E 's/^DNSSD_API \*?//; s/\($//' | sort -u
}

# FILE: the functions FILE defines for the dynamic linker, one a line, sorted.
exported_functions()
{
    nm -D --defined-only "$1" | awk '$2 == "T" || $2 == "W" || $2 == "i" { print $3 }' | sed 's/@.*//' | sort -u
}

echo "== system provider: the avahi provider as libdns_sd, in $provider_dir"
(build_dir=$provider_dir && configure_and_build "$@" -DDNSSD_AVAHI_SHARED=ON -DBUILD_TESTING=OFF -DBENCH=OFF \
    -- dnssd_avahi_shared)
prefix=$(mktemp -d)
# Readable by all, as a platform's libraries are: a test may run the daemon as an unprivileged user.
chmod 755 "$prefix"
cmake --install "$provider_dir" --component libdns_sd --prefix "$prefix" >/dev/null
library=$(find "$prefix" -name libdns_sd.so -print -quit)
[ -n "$library" ] || {
    echo "no libdns_sd.so installed under $prefix" >&2
    exit 1
}
if ! diff <(dns_sd_calls) <(exported_functions "$library") >&2; then
    echo "$library must export the calls of dns_sd.h and nothing else (<: missing, >: extra)" >&2
    exit 1
fi

echo "== system provider: the daemon against $prefix, in $daemon_dir"
# What an earlier run found lies in a prefix that is gone: the cache forgets it, and the search runs again.
(build_dir=$daemon_dir && configure_and_build "$@" -U 'DNSSD_SYSTEM_*' -DDNSSD_PROVIDER=system \
    -DCMAKE_PREFIX_PATH="$prefix")
daemon=$daemon_dir/src/mdns-discoveryd
loaded=$(ldd "$daemon" | awk '$1 ~ /^libdns_sd\.so/ { print $3 }')
if [ "$(realpath -e "${loaded:-/nonexistent}" 2>/dev/null)" != "$(realpath "$library")" ]; then
    echo "$daemon loads libdns_sd from '${loaded}', not from $prefix" >&2
    exit 1
fi
own=$(nm --defined-only "$daemon" | awk '{ print $3 }')
for name in dnssd_responder_host_name dnssd_browse_is_acknowledged; do
    grep -qx "$name" <<<"$own" || {
        echo "$daemon does not define $name itself" >&2
        exit 1
    }
done
if grep -qx DNSServiceBrowse <<<"$own"; then
    echo "$daemon has a DNS-SD provider linked in: it must take dns_sd.h's calls from libdns_sd" >&2
    exit 1
fi

echo "== system provider: the engine's unit tests and a discovery on the rig"
engine_suites=$("$daemon_dir/tests/mdns_discover/mdns_discover_test" --gtest_list_tests |
    sed -n 's/^\([A-Za-z0-9_]*\)\.$/\1/p' | paste -sd '|')
[ -n "$engine_suites" ] || {
    echo "the engine's unit tests list no test suites" >&2
    exit 1
}
ctest --test-dir "$daemon_dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 600 \
    -R "^(asan\\.)?($engine_suites)\\."
ctest --test-dir "$daemon_dir" --output-on-failure --no-tests=error --timeout 600 \
    -R "^${RIG_DISCOVERY_TEST//./\\.}\$"
