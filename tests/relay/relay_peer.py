#!/usr/bin/python3
"""A test peer of wendlo-relay written against outside libraries only: python3-websockets
for the WebSocket side, http.client for refusals (whose bodies websockets does not keep),
and python3-cryptography for Ed25519. It signs requests from its own reading of the
canonical text, so a fault shared by our client and server code does not hide.

Usage: relay_peer.py COMMAND URL [ARGS]; results are printed one line each.
Environment: RELAY_TOKEN (access token to send), RELAY_CA (CA file trusted for wss).
"""

import asyncio
import base64
import hashlib
import http.client
import json
import os
import ssl
import sys
import time
import urllib.parse
import urllib.request

import websockets
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

READY = b"ZVK-RELAY-READY-V1\n"
SUBPROTOCOL = "zvk-relay-v1"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Identity:
    def __init__(self):
        self.key = Ed25519PrivateKey.generate()
        self.public = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        code = base64.b32encode(hashlib.sha256(self.public).digest()[:10]).decode()
        self.device_id = "ZVK-%s-%s-%s" % (code[0:5], code[5:10], code[10:16])

    def headers(self, role, path, target="", timestamp=None, nonce=None, device_id=None):
        timestamp = str(int(time.time()) if timestamp is None else timestamp)
        nonce = nonce or b64url(os.urandom(18))
        device_id = device_id or self.device_id
        text = "\n".join(["zvk-relay-auth-v1", role, device_id, target, timestamp, nonce, path])
        headers = {
            "X-ZVK-Role": role,
            "X-ZVK-Device-ID": device_id,
            "X-ZVK-Public-Key": b64url(self.public),
            "X-ZVK-Timestamp": timestamp,
            "X-ZVK-Nonce": nonce,
            "X-ZVK-Signature": b64url(self.key.sign(text.encode())),
        }
        if target:
            headers["X-ZVK-Target"] = target
        token = os.environ.get("RELAY_TOKEN")
        if token:
            headers["X-ZVK-Relay-Token"] = token
        return headers


def tls_context():
    ca = os.environ.get("RELAY_CA")
    if not ca:
        return None
    context = ssl.create_default_context(cafile=ca)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    return context


def path_of(url):
    return urllib.parse.urlsplit(url).path or "/relay"


async def dial(url, headers):
    ws = await websockets.connect(
        url, subprotocols=[SUBPROTOCOL], extra_headers=list(headers.items()), max_size=8 << 20,
        ssl=tls_context() if url.startswith("wss") else None, open_timeout=10)
    if ws.subprotocol != SUBPROTOCOL:
        raise RuntimeError("relay did not name the sub-protocol")
    return ws


async def read_exactly(ws, count, timeout=10):
    data = b""
    while len(data) < count:
        data += await asyncio.wait_for(ws.recv(), timeout)
    return data


async def register(url, identity):
    return await dial(url, identity.headers("host", path_of(url)))


async def join(url, identity, target):
    return await dial(url, identity.headers("controller", path_of(url), target=target))


async def exchange(host, controller):
    """Ready line on both sides, then bytes both ways in order and unchanged."""
    if await read_exactly(host, len(READY)) != READY:
        raise RuntimeError("host got a wrong ready line")
    if await read_exactly(controller, len(READY)) != READY:
        raise RuntimeError("controller got a wrong ready line")
    for sender, receiver in ((controller, host), (host, controller)):
        payload = os.urandom(300000)
        pieces = [payload[i:i + 65536] for i in range(0, len(payload), 65536)]
        for piece in pieces:
            await sender.send(piece)
        if await read_exactly(receiver, len(payload)) != payload:
            raise RuntimeError("bytes changed in the tunnel")


async def closed_within(ws, seconds):
    try:
        while True:
            await asyncio.wait_for(ws.recv(), seconds)
    except websockets.exceptions.ConnectionClosed:
        return True
    except asyncio.TimeoutError:
        return False


def presence(url, token=None):
    parts = urllib.parse.urlsplit(url)
    scheme = "https" if parts.scheme == "wss" else "http"
    request = urllib.request.Request("%s://%s/api/presence" % (scheme, parts.netloc))
    token = token if token is not None else os.environ.get("RELAY_TOKEN")
    if token:
        request.add_header("X-ZVK-Relay-Token", token)
    with urllib.request.urlopen(request, timeout=5, context=tls_context()) as response:
        return json.loads(response.read())["online"]


async def cmd_tunnel(host_url, controller_url):
    host_id, controller_id = Identity(), Identity()
    host = await register(host_url, host_id)
    await asyncio.sleep(0.2)
    controller = await join(controller_url, controller_id, host_id.device_id)
    await exchange(host, controller)
    await controller.close()
    print("host closed after controller:", await closed_within(host, 5))
    print("ok")


async def cmd_replace(url):
    host_id = Identity()
    first = await register(url, host_id)
    second = await register(url, host_id)
    print("first closed:", await closed_within(first, 5))
    controller = await join(url, Identity(), host_id.device_id)
    await exchange(second, controller)
    print("ok")


async def cmd_cluster(first_url, second_url):
    """Host at the first instance, controller through the second; then a host that stays."""
    host_id = Identity()
    host = await register(first_url, host_id)
    for url in (first_url, second_url):
        print("listed at", "first" if url == first_url else "second", await wait_listed(url, host_id.device_id, True))
    controller = await join(second_url, Identity(), host_id.device_id)
    await exchange(host, controller)
    await controller.close()
    print("host closed after controller:", await closed_within(host, 5))

    staying = await register(first_url, Identity())
    staying_id = staying.request_headers["X-ZVK-Device-ID"]
    print("staying listed at second", await wait_listed(second_url, staying_id, True), flush=True)
    print("stop the first instance now", flush=True)
    started = time.monotonic()
    gone = await wait_listed(second_url, staying_id, False, seconds=60)
    print("gone from second: %s after %.1f s" % (gone, time.monotonic() - started), flush=True)


async def wait_listed(url, device_id, wanted, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if (device_id in presence(url)) == wanted:
            return True
        await asyncio.sleep(0.2)
    return False


def raw_upgrade(url, headers, request_path=None, subprotocol=SUBPROTOCOL, source="127.0.0.1"):
    """One upgrade request by hand; returns (status, Retry-After, body)."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "wss":
        conn = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=10, context=tls_context(),
                                           source_address=(source, 0))
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10, source_address=(source, 0))
    all_headers = {
        "Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": base64.b64encode(os.urandom(16)).decode(),
    }
    if subprotocol:
        all_headers["Sec-WebSocket-Protocol"] = subprotocol
    all_headers.update(headers)
    conn.request("GET", request_path or path_of(url), headers=all_headers)
    response = conn.getresponse()
    body = b"" if response.status == 101 else response.read(4096)
    result = (response.status, response.getheader("Retry-After") or "-", body.decode().strip())
    conn.close()
    return result


def refusal_case(url, case):
    me = Identity()
    path = path_of(url)
    host = lambda **kw: me.headers("host", path, **kw)
    if case == "bad-signature":
        headers = host()
        headers["X-ZVK-Signature"] = b64url(Identity().key.sign(b"something else"))
        return raw_upgrade(url, headers)
    if case == "device-id-mismatch":
        return raw_upgrade(url, host(device_id=Identity().device_id))
    if case == "stale-timestamp":
        return raw_upgrade(url, host(timestamp=int(time.time()) - 3600))
    if case == "future-timestamp":
        return raw_upgrade(url, host(timestamp=int(time.time()) + 3600))
    if case == "reused-nonce":
        headers = host()
        first = raw_upgrade(url, headers)
        if first[0] != 101:
            return first
        return raw_upgrade(url, headers)
    if case == "missing-token":
        headers = host()
        del headers["X-ZVK-Relay-Token"]
        return raw_upgrade(url, headers)
    if case == "wrong-token":
        headers = host()
        headers["X-ZVK-Relay-Token"] = "x" * 48
        return raw_upgrade(url, headers)
    if case == "unknown-target":
        return raw_upgrade(url, me.headers("controller", path, target=Identity().device_id))
    if case == "missing-signature":
        headers = host()
        del headers["X-ZVK-Signature"]
        return raw_upgrade(url, headers)
    if case == "bad-role":
        return raw_upgrade(url, me.headers("admin", path))
    if case == "host-naming-target":
        return raw_upgrade(url, host(target=Identity().device_id))
    if case == "path-not-signed":
        return raw_upgrade(url, host(), request_path=path + "?extra=1")
    if case == "no-subprotocol":
        return raw_upgrade(url, host(), subprotocol=None)
    if case == "presence-without-token":
        parts = urllib.parse.urlsplit(url)
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
        conn.request("GET", "/api/presence")
        response = conn.getresponse()
        return response.status, response.getheader("Retry-After") or "-", response.read(4096).decode().strip()
    if case == "too-many":
        # From its own loopback address, so other cases keep their budget.
        last = None
        for _ in range(50):
            last = raw_upgrade(url, host(), source="127.0.0.9")
            if last[0] == 429:
                break
        return last
    raise ValueError("unknown case " + case)


def main():
    command, url, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    if command == "tunnel":
        asyncio.run(cmd_tunnel(url, args[0] if args else url))
    elif command == "replace":
        asyncio.run(cmd_replace(url))
    elif command == "cluster":
        asyncio.run(cmd_cluster(url, args[0]))
    elif command == "refuse":
        for case in args:
            status, retry_after, body = refusal_case(url, case)
            print("%s %d %s %s" % (case, status, retry_after, body), flush=True)
    elif command == "certificate":
        parts = urllib.parse.urlsplit(url)
        context = tls_context() or ssl.create_default_context()
        import socket
        with socket.create_connection((parts.hostname, parts.port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname=parts.hostname) as tls:
                print(hashlib.sha256(tls.getpeercert(binary_form=True)).hexdigest())
    elif command == "presence":
        print(json.dumps(presence(url, token=args[0] if args else None)))
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main()
