#!/usr/bin/python3
"""A WebSocket server built on python3-websockets, for testing the relay client against
an implementation nobody here wrote. Prints "PORT n" once listening on 127.0.0.1, then
one line per event. Every binary message is echoed, except the commands:
  b"ping-me"  -> sends a ping with payload b"abcd", waits for its pong, sends b"pong-ok"
  b"close-me" -> starts the closing handshake (1000, "bye") and prints "CLOSE code reason"
  b"big"      -> sends one 70000-byte message of b"z"
With --refuse every upgrade is answered 403 Forbidden with the body "forbidden".
"""
import argparse
import asyncio
import http
import ssl
import sys

import websockets


def say(line):
    print(line, flush=True)


async def handler(ws):
    say("PATH " + ws.path)
    for name in ("X-Zvk-Role", "X-Zvk-Device-Id", "User-Agent"):
        say("HEADER %s: %s" % (name, ws.request_headers.get(name, "")))
    say("SUBPROTOCOL %s" % ws.subprotocol)
    try:
        async for message in ws:
            if isinstance(message, str):
                say("TEXT")
                continue
            if message == b"ping-me":
                pong = await ws.ping(b"abcd")
                await asyncio.wait_for(pong, 10)
                await ws.send(b"pong-ok")
            elif message == b"close-me":
                await ws.close(1000, "bye")
                say("CLOSE %s %s" % (ws.close_code, ws.close_reason))
                return
            elif message == b"big":
                await ws.send(b"z" * 70000)
            else:
                await ws.send(message)
    except websockets.ConnectionClosed as closed:
        say("CLOSED %s" % closed.code)


async def refuse(path, headers):
    return http.HTTPStatus.FORBIDDEN, [("Content-Type", "text/plain")], b"forbidden\n"


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
    async with websockets.serve(
        handler,
        "127.0.0.1",
        0,
        subprotocols=["zvk-relay-v1"],
        process_request=refuse if args.refuse else None,
        ssl=context,
        max_size=16 * 1024 * 1024,
        ping_interval=None,
    ) as server:
        say("PORT %d" % server.sockets[0].getsockname()[1])
        await asyncio.Future()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
