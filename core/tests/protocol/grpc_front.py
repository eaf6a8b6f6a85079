#!/usr/bin/env python3
"""A gRPC front for tests of the grpc transport: gRPC's own server (Debian's python3-grpcio)
with TLS from the given certificate, serving the stream service /<service>/Tun whose messages
are Hunk {bytes data = 1}, and relaying each stream's bytes to a TCP backend and back.

    grpc_front.py PORT SERVICE BACKEND_PORT CERT KEY
"""
import socket
import sys
import threading
from concurrent import futures

import grpc


def read_varint(data, at):
    value, shift = 0, 0
    while True:
        b = data[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, at


def hunk_data(message):
    """The bytes of field 1 of a Hunk (other fields are skipped)."""
    out, at = b"", 0
    while at < len(message):
        tag, at = read_varint(message, at)
        wire = tag & 7
        if wire == 2:
            size, at = read_varint(message, at)
            if tag >> 3 == 1:
                out += message[at:at + size]
            at += size
        elif wire == 0:
            _, at = read_varint(message, at)
        elif wire == 1:
            at += 8
        elif wire == 5:
            at += 4
        else:
            raise ValueError("not a Hunk")
    return out


def to_hunk(data):
    size, prefix = len(data), bytearray([0x0A])
    while size >= 0x80:
        prefix.append((size & 0x7F) | 0x80)
        size >>= 7
    prefix.append(size)
    return bytes(prefix) + data


def main():
    port, service, backend = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    cert, key = open(sys.argv[4], "rb").read(), open(sys.argv[5], "rb").read()

    def tun(requests, context):
        upstream = socket.create_connection(("127.0.0.1", backend))

        def upload():
            try:
                for data in requests:
                    upstream.sendall(data)
                upstream.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        threading.Thread(target=upload, daemon=True).start()
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                yield data
        finally:
            upstream.close()

    handler = grpc.stream_stream_rpc_method_handler(
        tun, request_deserializer=hunk_data, response_serializer=to_hunk)
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=32))
    server.add_generic_rpc_handlers(
        (grpc.method_handlers_generic_handler(service, {"Tun": handler}),))
    server.add_secure_port("127.0.0.1:%d" % port, grpc.ssl_server_credentials([(key, cert)]))
    server.start()
    server.wait_for_termination()


if __name__ == "__main__":
    main()
