# A TCP peer for the TCP layer's tests, on the address given (IPv4 or IPv6) in the test's
# namespace. Prints "listening PORT", takes one connection and acts out MODE:
#   segments  48 bytes in three 16-byte segments 50 ms apart; then reads 16 bytes and
#             prints "got HEX"; then reads to the end and prints "fin N" or "reset N"
#   late      sends 16 bytes of 0xAA after 600 ms; then reads to the end as above
import socket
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
    got = b""
    while len(got) < 16:
        part = conn.recv(16 - len(got))
        if not part:
            break
        got += part
    print("got", got.hex(), flush=True)
elif mode == "late":
    time.sleep(0.6)
    conn.sendall(b"\xaa" * 16)
how, total = drain()
print(how, total, flush=True)
