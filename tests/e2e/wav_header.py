#!/usr/bin/env python3
"""Prints the chunks, format fields and 32-bit float samples of a WAV file,
read with struct alone: one "key=value" pair per line, samples as hex floats. Used to check the program's WAV output with a
reader that shares no code with it."""
import struct
import sys


def main(path):
    data = open(path, "rb").read()
    riff, riff_size, wave = struct.unpack_from("<4sI4s", data, 0)
    print(f"riff={riff.decode('latin-1')}")
    print(f"riff_size={riff_size}")
    print(f"form={wave.decode('latin-1')}")
    print(f"file_size={len(data)}")
    pos = 12
    chunks = []
    while pos + 8 <= len(data):
        cid, size = struct.unpack_from("<4sI", data, pos)
        name = cid.decode("latin-1")
        chunks.append(name)
        body = pos + 8
        if name == "fmt ":
            tag, ch, rate, bps, align, bits = struct.unpack_from("<HHIIHH", data, body)
            print(f"fmt_size={size}")
            print(f"format={tag}")
            print(f"channels={ch}")
            print(f"rate={rate}")
            print(f"byte_rate={bps}")
            print(f"block_align={align}")
            print(f"bits={bits}")
        elif name == "data":
            print(f"data_offset={body}")
            print(f"data_size={size}")
            count = min(size, len(data) - body) // 4
            for (v,) in struct.iter_unpack("<f", data[body:body + 4 * count]):
                print(f"sample={v.hex()}")
        pos = body + size + (size & 1)
    print(f"chunks={','.join(chunks)}")


if __name__ == "__main__":
    main(sys.argv[1])
