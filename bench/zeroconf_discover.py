"""What a user might run instead of a Discover call: python3-zeroconf browses the types for WINDOW seconds and
resolves every instance it hears of (IPv4 alone, or all families), printing each as a JSON object (type, name, host,
port, txt, addresses) once resolved; then it gives the resolves still running GRACE seconds. Run it with Debian's
/usr/bin/python3, which has python3-zeroconf:  zeroconf_discover.py WINDOW GRACE ipv4|all TYPE..."""
import asyncio
import json
import sys

from zeroconf import IPVersion, ServiceStateChange
from zeroconf.asyncio import AsyncServiceBrowser, AsyncServiceInfo, AsyncZeroconf

# How long one resolve of an instance that is not in the cache yet asks the network before it gives up.
RESOLVE_TIMEOUT_MS = 3000


async def discover(window, grace, version, types):
    azc = AsyncZeroconf(ip_version=version)
    resolving = set()

    async def resolve(service_type, name):
        info = AsyncServiceInfo(service_type, name)
        if await info.async_request(azc.zeroconf, RESOLVE_TIMEOUT_MS):
            # properties keeps the items in their order on the wire; they are joined as the daemon's reply joins them.
            txt = ";".join(k.decode() + ("" if v is None else "=" + v.decode()) for k, v in info.properties.items())
            found = {"type": service_type, "name": name, "host": info.server, "port": info.port, "txt": txt,
                     "addresses": info.parsed_addresses(version)}
            print(json.dumps(found), flush=True)

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            task = asyncio.ensure_future(resolve(service_type, name))
            resolving.add(task)
            task.add_done_callback(resolving.discard)

    browser = AsyncServiceBrowser(azc.zeroconf, types, handlers=[on_change])
    await asyncio.sleep(window)
    await browser.async_cancel()
    if resolving:
        await asyncio.wait(list(resolving), timeout=grace)
    await azc.async_close()


def main():
    if len(sys.argv) < 5 or sys.argv[3] not in ("ipv4", "all"):
        sys.exit("usage: zeroconf_discover.py WINDOW GRACE ipv4|all TYPE...")
    window, grace = float(sys.argv[1]), float(sys.argv[2])
    version = IPVersion.V4Only if sys.argv[3] == "ipv4" else IPVersion.All
    types = [t if t.endswith(".local.") else t + ".local." for t in sys.argv[4:]]
    asyncio.run(discover(window, grace, version, types))


if __name__ == "__main__":
    main()
