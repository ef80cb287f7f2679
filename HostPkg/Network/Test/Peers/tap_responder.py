"""The baseline peer: a minimal user-space responder on a TAP device that answers ARP
requests for one address and ICMP echo requests to it, as fast as Python allows.

Usage: tap_responder.py TAP ADDRESS [MAC]
"""
import fcntl
import os
import socket
import struct
import sys

TUNSETIFF = 0x400454CA
IFF_TAP = 0x0002
IFF_NO_PI = 0x1000


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (~total) & 0xFFFF


def main():
    tap, address = sys.argv[1], socket.inet_aton(sys.argv[2])
    mac = bytes.fromhex((sys.argv[3] if len(sys.argv) > 3 else "02:00:00:00:00:01").replace(":", ""))
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", tap.encode(), IFF_TAP | IFF_NO_PI))
    print("listening", flush=True)
    while True:
        frame = os.read(fd, 65536)
        if len(frame) < 14:
            continue
        kind = frame[12:14]
        if kind == b"\x08\x06" and len(frame) >= 42 and frame[20:22] == b"\x00\x01" and frame[38:42] == address:
            reply = (frame[6:12] + mac + b"\x08\x06" + frame[14:20] + b"\x00\x02" + mac + address +
                     frame[22:28] + frame[28:32])
            os.write(fd, reply)
        elif kind == b"\x08\x00" and len(frame) >= 42 and frame[30:34] == address:
            ihl = (frame[14] & 15) * 4
            icmp = 14 + ihl
            if frame[23] != 1 or len(frame) < icmp + 8 or frame[icmp] != 8:
                continue
            ip = bytearray(frame[14:icmp])
            ip[12:16], ip[16:20] = frame[30:34], frame[26:30]
            ip[10:12] = b"\0\0"
            ip[10:12] = struct.pack("!H", checksum(bytes(ip)))
            body = bytearray(frame[icmp:])
            body[0] = 0
            body[2:4] = b"\0\0"
            body[2:4] = struct.pack("!H", checksum(bytes(body)))
            os.write(fd, frame[6:12] + mac + b"\x08\x00" + bytes(ip) + bytes(body))


if __name__ == "__main__":
    sys.exit(main())
