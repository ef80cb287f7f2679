# A TCP peer for the stand-in's tests, on 127.0.0.1 in the test's namespace (or on the
# address given, IPv4 or IPv6). Prints "listening PORT", takes one connection, prints
# "from ADDR" and then acts out MODE:
#   segments  48 bytes in three 16-byte segments 50 ms apart, then FIN; reads to the end
#   reset     reads 16 bytes, then ends the connection with a reset
#   sink      reads to the end and prints "fin N" or "reset N"
import socket
import struct
import sys
import time

mode = sys.argv[1]
address = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
family = socket.AF_INET6 if ":" in address else socket.AF_INET
listener = socket.socket(family, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, 0))
listener.listen(1)
print("listening", listener.getsockname()[1], flush=True)
conn, peer = listener.accept()
print("from", peer[0], flush=True)
conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def drain():
    total = 0
    try:
        while True:
            data = conn.recv(1 << 16)
            if not data:
                return "fin", total
            total += len(data)
    except ConnectionResetError:
        return "reset", total


if mode == "segments":
    for index in range(3):
        conn.sendall(bytes((index * 16 + k) & 0xFF for k in range(16)))
        time.sleep(0.05)
    conn.shutdown(socket.SHUT_WR)
    how, total = drain()
    print(how, total, flush=True)
elif mode == "reset":
    got = b""
    while len(got) < 16:
        got += conn.recv(16 - len(got))
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()
    print("reset sent", flush=True)
elif mode == "sink":
    how, total = drain()
    print(how, total, flush=True)
