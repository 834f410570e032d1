"""A device nobody paired, speaking to a real sync listener: the other end of
a device link built on an independent Noise library (python3-dissononce).

Usage:
  stranger_peer.py flood PORT BYTES [LINKS]
      LINKS links at once (1 unless given) to 127.0.0.1:PORT, each with a
      fresh key: the link hello of a trusted session, the handshake, then one
      `hello` message whose text is BYTES bytes long, in message pieces. One
      line per link, "sent N": how many bytes of the text went out before the
      listener closed the link (N = BYTES when it took all of it, and then
      the line comes once the listener has closed the link).
  stranger_peer.py hold PORT COUNT
      COUNT links one after another, each sending the link hello and the
      first handshake message and waiting for the second: "served" when it
      comes, "refused" when the link is closed first. Prints
      "served S refused R" once all have an outcome, then keeps every link
      open until its standard input ends.
  stranger_peer.py silent HOST PORT LINKS SECONDS READY STOP [SOURCE...]
      LINKS links to HOST:PORT that say nothing at all, each opened again as
      soon as the listener closes it, from the SOURCE addresses in turn (any
      address when none is given), until the file STOP exists or SECONDS
      have passed. Makes the file READY once every link has been opened.
      Prints "opened N" (links opened in all) at the end.
"""

import os
import socket
import sys
import threading
import time

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

# The link's frames as the device link tests' own Noise peer reads and
# writes them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sync",
                                "net", "tests"))
from noise_peer import read_frame, write_frame  # noqa: E402

PIECE = 65518  # message text in one frame: 65,535 less the tag and the kind byte
HELLO = (2, b"session")


def dial(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    kind, body = HELLO
    sock.sendall(bytes([kind, len(body) >> 8, len(body) & 0xFF]) + body)
    dh = X25519DH()
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)
    hs.initialize(XXHandshakePattern(), True, bytes([kind]) + body, s=dh.generate_keypair())
    return sock, hs


def handshake(sock, hs):
    buf = bytearray()
    hs.write_message(b"", buf)
    write_frame(sock, bytes(buf))
    hs.read_message(read_frame(sock), bytearray())
    buf = bytearray()
    send, _ = hs.write_message(b"", buf)
    write_frame(sock, bytes(buf))
    return send


def hello_text(size):
    head = b'{"t":"hello","share":"'
    tail = b'"}'
    return head + b"a" * max(0, size - len(head) - len(tail)) + tail


def flood(port, text, results, i):
    sent = 0
    try:
        sock, hs = dial(port)
        send = handshake(sock, hs)
        view = memoryview(text)
        while len(view) - sent > PIECE:
            write_frame(sock, send.encrypt_with_ad(b"", b"\x02" + bytes(view[sent:sent + PIECE])))
            sent += PIECE
        write_frame(sock, send.encrypt_with_ad(b"", b"\x00" + bytes(view[sent:])))
        sent = len(text)
        # The listener has dealt with the message once it closes the link.
        while sock.recv(4096):
            pass
    except (OSError, EOFError):
        pass
    results[i] = sent


def hold(port, count):
    links = []
    served = refused = 0
    for _ in range(count):
        sock, hs = dial(port)
        links.append(sock)
        buf = bytearray()
        hs.write_message(b"", buf)
        try:
            write_frame(sock, bytes(buf))
            read_frame(sock)
            served += 1
        except (OSError, EOFError):
            refused += 1
    print("served %d refused %d" % (served, refused), flush=True)
    sys.stdin.read()
    for sock in links:
        sock.close()


def silent(host, port, links, seconds, ready, stop, sources):
    deadline = time.monotonic() + seconds
    opened = [0] * links
    first = threading.Barrier(links + 1)

    def going():
        return time.monotonic() < deadline and not os.path.exists(stop)

    def run(i):
        waited = False
        while going():
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                if sources:
                    sock.bind((sources[i % len(sources)], 0))
                sock.settimeout(1)
                sock.connect((host, port))
                opened[i] += 1
            except OSError:
                sock.close()
                time.sleep(0.05)
                continue
            if not waited:
                waited = True
                try:
                    first.wait(timeout=max(0.1, deadline - time.monotonic()))
                except threading.BrokenBarrierError:
                    pass
            # Nothing is sent; the link is held until the listener closes it.
            try:
                while going():
                    try:
                        if not sock.recv(1):
                            break
                    except socket.timeout:
                        continue
            except OSError:
                pass
            sock.close()
        if not waited:
            first.abort()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(links)]
    for t in threads:
        t.start()
    try:
        first.wait(timeout=seconds)
        open(ready, "w").close()
    except threading.BrokenBarrierError:
        pass
    for t in threads:
        t.join()
    print("opened %d" % sum(opened), flush=True)


def main():
    mode = sys.argv[1]
    if mode == "silent":
        silent(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), sys.argv[6],
               sys.argv[7], sys.argv[8:])
        return 0
    port = int(sys.argv[2])
    if mode == "hold":
        hold(port, int(sys.argv[3]))
        return 0
    text = hello_text(int(sys.argv[3]))
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    results = [0] * count
    threads = [threading.Thread(target=flood, args=(port, text, results, i)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for sent in results:
        print("sent %d" % sent, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
