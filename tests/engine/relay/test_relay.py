#!/usr/bin/python3
"""A small relay for the engine's tests, on python3-websockets. It checks nothing about
signatures: it registers hosts under X-Zvk-Device-Id and joins a controller to the host
its X-Zvk-Target names, sending the ready line to both and forwarding messages as they
are. Prints "PORT n" once listening on 127.0.0.1, then one line per event, each ending
with the time on the monotonic clock:
  REGISTER id t | HOST-CLOSED id t | JOIN host-id controller-id t | REFUSED t
  --wrong-host: a controller is joined to a registered host other than its target.
  --refuse: every upgrade is answered 403 Forbidden with the body "forbidden".
"""
import argparse
import asyncio
import http
import sys
import time

import websockets

READY = b"ZVK-RELAY-READY-V1\n"


def say(*words):
    print(*words, "%.3f" % time.monotonic(), flush=True)


class Relay:
    def __init__(self, wrong_host):
        self.wrong_host = wrong_host
        self.hosts = {}  # device ID -> (websocket, future set to the controller's websocket)

    async def handle(self, ws):
        role = ws.request_headers.get("X-Zvk-Role", "")
        device = ws.request_headers.get("X-Zvk-Device-Id", "")
        if role == "host":
            await self.register(ws, device)
        elif role == "controller":
            await self.join(ws, device, ws.request_headers.get("X-Zvk-Target", ""))

    async def register(self, ws, device):
        joined = asyncio.get_running_loop().create_future()
        self.hosts[device] = (ws, joined)
        say("REGISTER", device)
        closed = asyncio.ensure_future(ws.wait_closed())
        await asyncio.wait([closed, joined], return_when=asyncio.FIRST_COMPLETED)
        if self.hosts.get(device, (None,))[0] is ws:
            del self.hosts[device]
        if not joined.done():
            say("HOST-CLOSED", device)
            return
        await closed  # the tunnel runs in the controller's handler

    async def join(self, ws, device, target):
        if self.wrong_host:
            others = [d for d in self.hosts if d != target]
            host_id = others[0] if others else None
        else:
            host_id = target if target in self.hosts else None
        if host_id is None:
            await ws.close(1011, "no such host")
            return
        host, joined = self.hosts.pop(host_id)
        say("JOIN", host_id, device)
        joined.set_result(ws)
        await host.send(READY)
        await ws.send(READY)
        await asyncio.wait(
            [asyncio.ensure_future(self.pump(ws, host)), asyncio.ensure_future(self.pump(host, ws))],
            return_when=asyncio.FIRST_COMPLETED,
        )
        await host.close()
        await ws.close()

    @staticmethod
    async def pump(source, sink):
        try:
            async for message in source:
                await sink.send(message)
        except websockets.ConnectionClosed:
            pass


async def refuse(path, headers):
    say("REFUSED")
    return http.HTTPStatus.FORBIDDEN, [("Content-Type", "text/plain")], b"forbidden\n"


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wrong-host", action="store_true")
    parser.add_argument("--refuse", action="store_true")
    args = parser.parse_args()
    relay = Relay(args.wrong_host)
    async with websockets.serve(
        relay.handle,
        "127.0.0.1",
        0,
        subprotocols=["zvk-relay-v1"],
        process_request=refuse if args.refuse else None,
        max_size=16 * 1024 * 1024,
        ping_interval=None,
    ) as server:
        print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
