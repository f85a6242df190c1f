# Sourced by every step in the guest (as root, in a transient service of the guest's systemd): the waits and the
# facts the steps print. $PEER_HOST is the peer's host name.
DEB=/root/mdns-discoveryd.deb
DEB_QUERIER=/root/mdns-discoveryd-querier.deb # the daemon on the multicast DNS querier
UNIT=mdns-discoveryd.service
WAIT_TENTHS=600 # how long a wait for a condition may take, in tenths of a second

# mark NAME: remembers where the journal ends now; since NAME prints what it logged after that.
mark() { journalctl -q -n 1 -o cat --show-cursor | sed -n 's/^-- cursor: //p' >"/root/$1.cursor"; }
since() { journalctl -q --no-pager -o short --after-cursor="$(cat "/root/$1.cursor")"; }

# wait_log NAME PATTERN: until the journal holds a line matching PATTERN logged after mark NAME.
wait_log()
{
    local i
    for ((i = 0; i < WAIT_TENTHS; i++)); do
        since "$1" | grep -q -- "$2" && return 0
        sleep 0.1
    done
    echo "no '$2' in the journal after mark $1"
    return 1
}

wait_inactive()
{
    local i
    for ((i = 0; i < WAIT_TENTHS; i++)); do
        [ "$(systemctl is-active "$UNIT")" = inactive ] && return 0
        sleep 0.1
    done
    echo "$UNIT is still $(systemctl is-active "$UNIT")"
    return 1
}

daemon_pid() { systemctl show -P MainPID "$UNIT"; }

# while_discovering SECONDS COMMAND...: runs COMMAND while a discovery of that browse window runs (once the daemon
# has logged that it browses), then waits for the call and prints its exit status and output. $client is the
# client's PID meanwhile.
while_discovering()
{
    local seconds=$1
    shift
    mark discovering
    mdns-discover -t "$seconds" _ipp._tcp >/root/call.out 2>&1 &
    client=$!
    wait_log discovering 'Starting mdns discovery' || { kill "$client"; return 1; }
    "$@"
    local status=0
    wait "$client" || status=$?
    echo "the call: exit $status"
    cat /root/call.out
}

# The daemon's identity and confinement as the kernel sees them, with names for the ids.
identity()
{
    local pid uid gid
    pid=$(daemon_pid)
    uid=$(awk '/^Uid:/ { print $3 }' "/proc/$pid/status")
    echo "user $(getent passwd "$uid" | cut -d: -f1)"
    echo "groups$(for gid in $(sed -n 's/^Groups://p' "/proc/$pid/status"); do printf ' %s' "$(getent group "$gid" | cut -d: -f1)"; done)"
    grep -E '^(CapEff|CapBnd|NoNewPrivs|Seccomp):' "/proc/$pid/status"
    echo "/ $(nsenter -t "$pid" -m findmnt -no OPTIONS /)"
    echo "/proc $(nsenter -t "$pid" -m findmnt -no OPTIONS /proc)"
}

# reinstall_under_the_call: reinstalls the package while the call waits; says whether the call still waited when
# dpkg returned and whether the same daemon serves it.
reinstall_under_the_call()
{
    local before
    before=$(daemon_pid)
    echo "daemon before: $before"
    apt-get install -y -q --reinstall "$DEB" >/root/reinstall.log 2>&1 || { cat /root/reinstall.log; return 1; }
    echo "dpkg returned"
    kill -0 "$client" 2>/dev/null && echo "the call still waits"
    [ "$(daemon_pid)" = "$before" ] && echo "the same daemon serves it"
}

# left_of LIST: the files of LIST (one path a line) that still exist; directories may stay.
left_of()
{
    local path
    while read -r path; do
        [ -d "$path" ] || [ ! -e "$path" ] || echo "left: $path"
    done <"$1"
}
