"""What a user might run instead of a Discover call: python3-zeroconf browses the given service types for a window
of seconds and resolves every instance it hears of, printing each resolved service as soon as it is resolved:

    TYPE.local.<TAB>INSTANCE NAME<TAB>HOST.<TAB>ADDRESS,ADDRESS...

    /usr/bin/python3 zeroconf_discover.py WINDOW GRACE TYPE...

After the window it stops browsing and waits up to GRACE seconds for the resolves still running, then exits. Run
with Debian's /usr/bin/python3, which has python3-zeroconf."""
import asyncio
import sys

from zeroconf import IPVersion, ServiceStateChange
from zeroconf.asyncio import AsyncServiceBrowser, AsyncServiceInfo, AsyncZeroconf

# How long one resolve of an instance that is not in the cache yet asks the network before it gives up.
RESOLVE_TIMEOUT_MS = 3000


async def discover(window, grace, types):
    azc = AsyncZeroconf(ip_version=IPVersion.V4Only)
    resolving = set()

    async def resolve(service_type, name):
        info = AsyncServiceInfo(service_type, name)
        if await info.async_request(azc.zeroconf, RESOLVE_TIMEOUT_MS):
            print(f"{service_type}\t{name}\t{info.server}\t{','.join(info.parsed_addresses())}", flush=True)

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
    if len(sys.argv) < 4:
        sys.exit("usage: zeroconf_discover.py WINDOW GRACE TYPE...")
    window, grace = float(sys.argv[1]), float(sys.argv[2])
    types = [t if t.endswith(".local.") else t + ".local." for t in sys.argv[3:]]
    asyncio.run(discover(window, grace, types))


if __name__ == "__main__":
    main()
