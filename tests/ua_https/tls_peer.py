"""A one-connection TLS (or plain) peer on 127.0.0.1 for the TLS socket tests.

Usage: tls_peer.py MODE CERT KEY
Prints the port it listens on, serves one connection in MODE, and exits by
itself (at the latest after 30 s). Modes:
  eof       handshake, send "bye", close without close_notify
  notify    handshake, send "bye", send close_notify, close
  echo      handshake, echo what arrives until the client closes
  sink      handshake, then read nothing for 3 s, send "go" (which the
            client is not expected to read), read everything (pausing 1 s
            after 7 MiB), print the total at the end
  hello     plain TCP: read the ClientHello, close (mid-handshake)
  garbage   plain TCP: answer with an HTTP error text, wait for the close
"""
import socket
import ssl
import sys
import time


def main():
    mode, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    if mode == "sink":
        # A small fixed window: the client's unsent bytes wait in its
        # kernel until the very end, as they do with a slow reader.
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    listener.listen(1)
    listener.settimeout(30)
    print(listener.getsockname()[1], flush=True)
    conn, _ = listener.accept()
    conn.settimeout(30)
    try:
        if mode == "hello":
            conn.recv(4096)
            conn.close()
            return
        if mode == "garbage":
            conn.recv(4096)
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            conn.recv(4096)
            return
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        tls = context.wrap_socket(conn, server_side=True)
        if mode == "eof":
            tls.sendall(b"bye")
            time.sleep(0.2)
            conn_raw = socket.socket(fileno=tls.detach())
            conn_raw.close()
        elif mode == "notify":
            tls.sendall(b"bye")
            tls.setblocking(False)
            try:
                tls.unwrap()  # sends close_notify; the answer is not awaited
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                pass
            tls.close()
        elif mode == "echo":
            while True:
                data = tls.recv(65536)
                if not data:
                    break
                tls.sendall(data)
        elif mode == "sink":
            time.sleep(3)
            tls.sendall(b"go")
            total = 0
            paused = False
            while True:
                data = tls.recv(65536)
                if not data:
                    break
                total += len(data)
                if total >= 7 * 1024 * 1024 and not paused:
                    # The client finishes writing and closes while its last
                    # bytes still wait in its kernel for this window.
                    time.sleep(1)
                    paused = True
            print(total, flush=True)
    except (OSError, ssl.SSLError):
        pass


if __name__ == "__main__":
    main()
