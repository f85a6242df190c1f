#!/bin/bash
# usage: mdns-provider.sh [CMAKE_OPTION...]
# Builds the project with -DDNSSD_PROVIDER=mdns, the DNS-SD library that asks the network itself, in build-mdns/
# (MDNS_BUILD_DIR moves it), and runs there what depends on the provider: the library's own tests (tests/dnssd_mdns),
# the API's rig tests from the avahi provider's source (tests/dnssd_avahi, which builds only those there) and the
# daemon's discoveries on the rig (tests/mdns_discoveryd), whose tests of avahi-daemon's own faults skip there.
# The library's own tests and the API's run once more in build-sanitize-mdns/ (SANITIZE_MDNS_BUILD_DIR moves it)
# under AddressSanitizer and UndefinedBehaviorSanitizer, since the provider's code reads every packet the network
# sends and the API's tests run it in their own process; the daemon's discoveries there would add as much time again
# for the engine and the front end, which the sanitized pass already runs, so they stay in the plain tree, and the
# sanitized tree builds only what its tests need. The CMake options given go to both trees, the sanitizers' after
# them. Fails once both trees have run if either fails.
#
# A querier sends multicast DNS on every interface it may browse. Every test here runs in a network namespace of
# its own that holds nothing but a loopback that is down, so that whatever a test starts outside the namespaces of
# the rigs it makes can reach no network at all: the rule that nothing here sends multicast DNS on this machine's
# own interfaces holds without relying on each test to run its querier inside a rig.
set -euo pipefail
. "$(dirname "$0")/packages.sh"

mdns_dir=${MDNS_BUILD_DIR:-$project_root/build-mdns}
sanitize_mdns_dir=${SANITIZE_MDNS_BUILD_DIR:-$project_root/build-sanitize-mdns}
jobs=$(($(nproc) > 4 ? 4 : $(nproc)))
# The folders of a tree whose tests the provider changes: ctest run in a folder of a build tree runs that folder's.
PROVIDER_TEST_DIRS=(tests/dnssd_mdns tests/dnssd_avahi tests/mdns_discoveryd)
SANITIZED_TEST_DIRS=(tests/dnssd_mdns tests/dnssd_avahi)

# DIR FOLDER...: runs the tests of each FOLDER of the tree DIR, each in a network namespace without a network.
run_tests_offline()
{
    local dir=$1 folder status=0
    shift
    for folder in "$@"; do
        echo "== mdns provider: the tests of $folder in $dir"
        unshare --net -- ctest --test-dir "$dir/$folder" --output-on-failure --no-tests=error -j "$jobs" \
            --timeout 600 || status=1
    done
    return $status
}

# DIR FOLDER... -- CMAKE_OPTION...: configures the tree DIR and builds what the tests of each FOLDER need. A tree of
# Makefiles builds a folder's own targets and what they depend on, about half of the whole under the sanitizers;
# under another generator the whole tree is built.
build_folders()
{
    local dir=$1 folders=() folder
    shift
    while [ "$1" != -- ]; do
        folders+=("$1")
        shift
    done
    shift
    cmake -S "$project_root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    for folder in "${folders[@]}"; do
        [ -f "$dir/$folder/Makefile" ] || {
            cmake --build "$dir" -j "$(nproc)"
            return
        }
    done
    for folder in "${folders[@]}"; do
        make -C "$dir/$folder" -j "$(nproc)" all
    done
}

failed=0
echo "== mdns provider: building in $mdns_dir"
(build_dir=$mdns_dir && configure_and_build "$@" -DDNSSD_PROVIDER=mdns)
run_tests_offline "$mdns_dir" "${PROVIDER_TEST_DIRS[@]}" || failed=1

echo "== mdns provider: building in $sanitize_mdns_dir, under the sanitizers"
build_folders "$sanitize_mdns_dir" "${SANITIZED_TEST_DIRS[@]}" -- "$@" -DDNSSD_PROVIDER=mdns \
    -DSANITIZE=address,undefined -DBENCH=OFF
run_tests_offline "$sanitize_mdns_dir" "${SANITIZED_TEST_DIRS[@]}" || failed=1
exit $failed
