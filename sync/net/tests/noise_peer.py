"""The other end of a device link, built on an independent Noise library.

Usage: noise_peer.py initiator|responder PORT PRIVATE_HEX PEER_PUBLIC_HEX PSK_HEX|-

As initiator it connects to 127.0.0.1:PORT; as responder it listens on
127.0.0.1 (an ephemeral port, printed as "port N") and takes one connection.
It speaks the link hello (kind 2 and "session" without a key, kind 1 and four
id bytes with one), the handshake in 2-byte length-prefixed frames with empty
payloads, and then exchanges transport frames: the initiator sends three,
and each is answered with its bytes reversed. It prints "hash HEX" and exits
0 when the peer's static key is the expected one and every answer checks.
"""

import socket
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.keypair import KeyPair
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier

MESSAGES = [b"\x01first transport frame", b"\x00" + b"x" * 1000, b"\x03"]


def read_exact(sock, n):
    out = b""
    while len(out) < n:
        part = sock.recv(n - len(out))
        if not part:
            raise EOFError("end of stream")
        out += part
    return out


def read_frame(sock):
    head = read_exact(sock, 2)
    return read_exact(sock, (head[0] << 8) | head[1])


def write_frame(sock, data):
    sock.sendall(bytes([len(data) >> 8, len(data) & 0xFF]) + data)


def main():
    role, port, priv_hex, peer_hex, psk_hex = sys.argv[1:6]
    dh = X25519DH()
    static = dh.generate_keypair(PrivateKey(bytes.fromhex(priv_hex)))
    psk = None if psk_hex == "-" else bytes.fromhex(psk_hex)
    pattern = XXHandshakePattern()
    if psk is not None:
        pattern = PSKPatternModifier(3).modify(pattern)
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)

    if role == "initiator":
        sock = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
        kind, body = (1, b"\x0a\x0b\x0c\x0d") if psk is not None else (2, b"session")
        sock.sendall(bytes([kind, len(body) >> 8, len(body) & 0xFF]) + body)
    else:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(10)
        print("port %d" % listener.getsockname()[1], flush=True)
        sock, _ = listener.accept()
        listener.close()
        sock.settimeout(10)
        head = read_exact(sock, 3)
        kind, body = head[0], read_exact(sock, (head[1] << 8) | head[2])
    prologue = bytes([kind]) + body
    hs.initialize(pattern, role == "initiator", prologue, s=static,
                  psks=None if psk is None else [psk])

    initiator = role == "initiator"
    ciphers = None
    for i in range(3):
        if (i % 2 == 0) == initiator:
            buf = bytearray()
            ciphers = hs.write_message(b"", buf)
            write_frame(sock, bytes(buf))
        else:
            payload = bytearray()
            ciphers = hs.read_message(read_frame(sock), payload)
    if hs.rs.data != bytes.fromhex(peer_hex):
        print("wrong peer key %s" % hs.rs.data.hex(), flush=True)
        return 1
    print("hash %s" % hs.symmetricstate.get_handshake_hash().hex(), flush=True)
    send, recv = ciphers if initiator else (ciphers[1], ciphers[0])

    for message in MESSAGES:
        if initiator:
            write_frame(sock, send.encrypt_with_ad(b"", message))
            answer = recv.decrypt_with_ad(b"", read_frame(sock))
            if answer != message[::-1]:
                print("wrong answer", flush=True)
                return 1
        else:
            got = recv.decrypt_with_ad(b"", read_frame(sock))
            write_frame(sock, send.encrypt_with_ad(b"", got[::-1]))
    sock.close()
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
