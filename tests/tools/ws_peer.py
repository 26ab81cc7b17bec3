#!/usr/bin/env python3
"""Scripted secure-websocket peer for the chat reader tests and benchmark.

Listens on 127.0.0.1 (a free port) with TLS, using the certificate and key
given. Reports what happens as JSON lines on standard output and takes
commands as JSON lines on standard input.

Events:   {"ev": "listening", "port": N}
          {"ev": "upgrade", "path": "/..."}  an opening handshake arrived
          {"ev": "open", "conn": K, "path": "/..."}
          {"ev": "text", "conn": K, "data": "..."}
          {"ev": "binary", "conn": K, "size": N}
          {"ev": "closed", "conn": K, "code": C}
          {"ev": "done", "id": I}           after each command (with its "id")
          {"ev": "flooded", "conn": K, "sent": N, "seconds": S}
Commands: {"cmd": "send", "text": "..."}     to the newest connection, or "conn"
          {"cmd": "binary", "hex": "0a0b"}
          {"cmd": "raw_text", "hex": "c328"}  a text message of these bytes, UTF-8 or not
          {"cmd": "close", "code": 1000}
          {"cmd": "drop"}                     abort the TCP connection
          {"cmd": "flood", "rate": R, "seconds": S, "channel": "c"}
                  Twitch chat lines numbered from 0, one per message, R a second
          {"cmd": "huge", "count": N, "size": S, "channel": "c"}
                  N Twitch chat lines of S bytes each ("message K " and filler
                  words), as fast as they go; "flooded" follows
"""
import argparse
import asyncio
import json
import ssl
import sys
import threading
import time

import websockets


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Peer:
    def __init__(self, stall):
        self.conns = {}
        self.next_id = 1
        self.stall = stall

    async def process_request(self, path, headers):
        emit({"ev": "upgrade", "path": path})
        if self.stall > 0:
            await asyncio.sleep(self.stall)
        return None

    async def handler(self, ws, path=None):
        k = self.next_id
        self.next_id += 1
        self.conns[k] = ws
        emit({"ev": "open", "conn": k, "path": ws.path})
        try:
            async for msg in ws:
                if isinstance(msg, str):
                    emit({"ev": "text", "conn": k, "data": msg})
                else:
                    emit({"ev": "binary", "conn": k, "size": len(msg)})
        except websockets.ConnectionClosed:
            pass
        emit({"ev": "closed", "conn": k, "code": ws.close_code})

    def conn(self, cmd):
        k = cmd.get("conn") or (max(self.conns) if self.conns else None)
        return k, self.conns.get(k)

    async def flood(self, k, ws, rate, seconds, channel):
        start = time.monotonic()
        sent = 0
        total = int(rate * seconds)
        try:
            while sent < total:
                due = min(total, int((time.monotonic() - start) * rate) + 1)
                while sent < due:
                    line = ("@badge-info=;color=#1E90FF;display-name=User%d;id=%d;tmi-sent-ts=1 "
                            ":user%d!user%d@user%d.tmi.twitch.tv PRIVMSG #%s :message %d KEKW that was close\r\n"
                            % (sent % 97, sent, sent % 97, sent % 97, sent % 97, channel, sent))
                    await ws.send(line)
                    sent += 1
                await asyncio.sleep(0.005)
        except websockets.ConnectionClosed:
            pass
        emit({"ev": "flooded", "conn": k, "sent": sent, "seconds": time.monotonic() - start})

    async def huge(self, k, ws, count, size, channel):
        start = time.monotonic()
        sent = 0
        try:
            for sent in range(count):
                head = ":user!user@user.tmi.twitch.tv PRIVMSG #%s :message %d " % (channel, sent)
                filler = "pog " * ((size - len(head)) // 4 + 1)
                await ws.send((head + filler)[:size])
            sent = count
        except websockets.ConnectionClosed:
            pass
        emit({"ev": "flooded", "conn": k, "sent": sent, "seconds": time.monotonic() - start})

    async def run_command(self, cmd):
        k, ws = self.conn(cmd)
        what = cmd.get("cmd")
        if ws is not None:
            try:
                if what == "send":
                    await ws.send(cmd["text"])
                elif what == "binary":
                    await ws.send(bytes.fromhex(cmd.get("hex", "00")))
                elif what == "raw_text":
                    await ws.write_frame(True, 0x1, bytes.fromhex(cmd["hex"]))
                elif what == "close":
                    await ws.close(code=cmd.get("code", 1000), reason=cmd.get("reason", ""))
                elif what == "drop":
                    ws.transport.abort()
                elif what == "flood":
                    asyncio.ensure_future(self.flood(k, ws, cmd["rate"], cmd["seconds"], cmd.get("channel", "c")))
                elif what == "huge":
                    asyncio.ensure_future(self.huge(k, ws, cmd["count"], cmd["size"], cmd.get("channel", "c")))
            except websockets.ConnectionClosed:
                pass
        emit({"ev": "done", "id": cmd.get("id")})


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--stall", type=float, default=0.0, help="seconds to hold each opening handshake")
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    peer = Peer(args.stall)
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    def read_stdin():
        for line in sys.stdin:
            line = line.strip()
            if line:
                loop.call_soon_threadsafe(queue.put_nowait, json.loads(line))
        loop.call_soon_threadsafe(queue.put_nowait, None)

    async with websockets.serve(peer.handler, "127.0.0.1", 0, ssl=ctx, max_size=None, compression=None,
                                process_request=peer.process_request, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        emit({"ev": "listening", "port": port})
        threading.Thread(target=read_stdin, daemon=True).start()
        while True:
            cmd = await queue.get()
            if cmd is None:
                break
            await peer.run_command(cmd)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
