# A hostile iSCSI target for the initiator's tests, on ADDRESS:3260 in the test's
# namespace. It logs initiators in (no authentication) and answers the first SCSI command
# of each connection, but breaks the protocol as MODE says; then it reads the connection to
# its end and takes the next one, until it is stopped. Prints "listening" once bound.
#   Login phase:  silence (answers nothing), mrdsl0, mrdsl511 (MaxRecvDataSegmentLength),
#                 continue (continue bit on every security response), crc32c (HeaderDigest
#                 answered CRC32C), vendor-key, time2wait3601, class2 (status class 2),
#                 redirect-tag (a TargetAddress with a portal group tag and no port)
#   First command: ahs (a response with an additional header), segment16m (a Data-In
#                 claiming a 16 MiB segment), datain-wrap (Data-In at offset 0xFFFFFFF0),
#                 wrong-itt, statsn-ahead
import socket
import struct
import sys

mode = sys.argv[1]
address = sys.argv[2] if len(sys.argv) > 2 else "192.0.2.1"


def read_exact(conn, length):
    data = b""
    while len(data) < length:
        part = conn.recv(length - len(data))
        if not part:
            raise EOFError
        data += part
    return data


def read_pdu(conn):
    bhs = read_exact(conn, 48)
    ahs = bhs[4] * 4
    length = int.from_bytes(bhs[5:8], "big")
    rest = read_exact(conn, ahs + length + (-length % 4))
    return bhs, rest[ahs:ahs + length]


def pdu(opcode, flags, itt, fields, data=b"", claimed=None, ahs=b""):
    bhs = bytearray(48)
    bhs[0] = opcode
    bhs[1] = flags
    bhs[4] = len(ahs) // 4
    bhs[5:8] = (len(data) if claimed is None else claimed).to_bytes(3, "big")
    bhs[16:20] = itt
    for offset, value in fields.items():
        if isinstance(value, bytes):
            bhs[offset:offset + len(value)] = value
        else:
            bhs[offset:offset + 4] = struct.pack(">I", value & 0xFFFFFFFF)
    return bytes(bhs) + ahs + data + b"\0" * (-len(data) % 4)


def keys(pairs):
    return b"".join(p.encode() + b"\0" for p in pairs)


OPERATIONAL = [
    "HeaderDigest=None", "DataDigest=None", "ErrorRecoveryLevel=0", "InitialR2T=No",
    "ImmediateData=Yes", "MaxRecvDataSegmentLength=65536", "MaxBurstLength=262144",
    "FirstBurstLength=65536", "MaxConnections=1", "DefaultTime2Wait=2",
    "DefaultTime2Retain=0", "MaxOutstandingR2T=1",
]
SUBSTITUTES = {
    "mrdsl0": ("MaxRecvDataSegmentLength", "0"),
    "mrdsl511": ("MaxRecvDataSegmentLength", "511"),
    "crc32c": ("HeaderDigest", "CRC32C"),
    "time2wait3601": ("DefaultTime2Wait", "3601"),
}


def operational_keys():
    pairs = list(OPERATIONAL)
    if mode in SUBSTITUTES:
        name, value = SUBSTITUTES[mode]
        pairs = [name + "=" + value if p.startswith(name + "=") else p for p in pairs]
    if mode == "vendor-key":
        pairs.append("X-vendor.example.feature=1")
    return keys(pairs)


def serve(conn):
    stat_sn = 0x100
    while True:
        bhs, data = read_pdu(conn)
        opcode = bhs[0] & 0x3F
        itt = bhs[16:20]
        cmd_sn = struct.unpack(">I", bhs[24:28])[0]
        if opcode == 0x03:  # login request
            if mode == "silence":
                continue
            csg = (bhs[1] >> 2) & 3
            common = {8: bhs[8:14], 24: stat_sn, 28: cmd_sn, 32: cmd_sn + 16}
            stat_sn += 1
            if mode == "class2":
                conn.sendall(pdu(0x23, 0, itt, {**common, 36: bytes([2, 0])}))
                continue
            if mode == "redirect-tag":
                conn.sendall(pdu(0x23, 0, itt, {**common, 36: bytes([1, 1])},
                                 keys(["TargetAddress=192.0.2.3,1"])))
                continue
            if csg == 0:
                if mode == "continue":
                    conn.sendall(pdu(0x23, 0x41, itt, common, keys(["X=1"])))
                else:
                    conn.sendall(pdu(0x23, 0x81, itt, common,
                                     keys(["TargetPortalGroupTag=1", "AuthMethod=None"])))
            else:
                conn.sendall(pdu(0x23, 0x87, itt, {**common, 14: bytes([0, 7])},
                                 operational_keys()))
        elif opcode == 0x01:  # SCSI command: the first one meets the mode
            common = {24: stat_sn, 28: cmd_sn + 1, 32: cmd_sn + 17}
            if mode == "ahs":
                conn.sendall(pdu(0x21, 0x80, itt, common, ahs=b"\0" * 4))
            elif mode == "segment16m":
                conn.sendall(pdu(0x25, 0x81, itt, {**common, 20: 0xFFFFFFFF}, claimed=0xFFFFFF))
            elif mode == "datain-wrap":
                conn.sendall(pdu(0x25, 0x81, itt, {**common, 20: 0xFFFFFFFF, 40: 0xFFFFFFF0},
                                 b"\xAA" * 32))
            elif mode == "wrong-itt":
                conn.sendall(pdu(0x21, 0x80, b"\0\0\0\x63", common))
            elif mode == "statsn-ahead":
                conn.sendall(pdu(0x21, 0x80, itt, {**common, 24: stat_sn + 5}))
            # Whatever comes next is read and dropped until the initiator gives up.
            while conn.recv(1 << 16):
                pass
            return


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind((address, 3260))
listener.listen(4)
print("listening", flush=True)
while True:
    conn, _ = listener.accept()
    try:
        serve(conn)
    except (EOFError, ConnectionError):
        pass
    finally:
        conn.close()
