#!/usr/bin/env python3
"""Reads the built Windows program back as Windows reads it: its manifest
and version resources, and its sections (no debug sections left; a debug
link to the symbols kept beside it, with their checksum).

    win_exe_check.py PATH/TO/tamble-wick.exe
"""
import os
import re
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from program_harness import check, fail, run_case  # noqa: E402

EXE = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else "tamble-wick.exe"
RT_VERSION, RT_MANIFEST = 16, 24


class PeFile:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            fail("not an MZ file")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            fail("no PE signature")
        _, sections, _, symbols, nsymbols, optional_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        if struct.unpack_from("<H", data, optional)[0] != 0x20B:
            fail("not a PE32+ program")
        # The string table follows the COFF symbols; long section names
        # ("/4") point into it.
        strings = symbols + 18 * nsymbols
        self.sections = []
        for i in range(sections):
            at = optional + optional_size + 40 * i
            raw_name, vsize, vaddr, rsize, raddr = struct.unpack_from("<8sIIII", data, at)
            name = raw_name.rstrip(b"\0").decode()
            if name.startswith("/") and symbols:
                start = strings + int(name[1:])
                name = data[start:data.index(b"\0", start)].decode()
            self.sections.append((name, vaddr, vsize, raddr, rsize))
        # Data directory 2: the resources.
        self.resource_rva, self.resource_size = struct.unpack_from("<II", data, optional + 112 + 2 * 8)

    def section(self, name):
        for s in self.sections:
            if s[0] == name:
                return self.data[s[3]:s[3] + min(s[2], s[4])]
        return None

    def at_rva(self, rva, size):
        for _, vaddr, vsize, raddr, rsize in self.sections:
            if vaddr <= rva < vaddr + max(vsize, rsize):
                return self.data[raddr + rva - vaddr:raddr + rva - vaddr + size]
        fail("address 0x%x is in no section" % rva)

    def resources(self):
        """{(type, name, language): bytes} for numbered types and names."""
        base = self.resource_rva
        root = self.at_rva(base, self.resource_size)
        found = {}

        def walk(offset, path):
            named, numbered = struct.unpack_from("<HH", root, offset + 12)
            for i in range(named + numbered):
                ident, target = struct.unpack_from("<II", root, offset + 16 + 8 * i)
                key = ident if not ident & 0x80000000 else "name@%x" % (ident & 0x7FFFFFFF)
                if target & 0x80000000:
                    walk(target & 0x7FFFFFFF, path + (key,))
                else:
                    rva, size = struct.unpack_from("<II", root, target)
                    found[path + (key,)] = self.at_rva(rva, size)
        walk(0, ())
        return found


def version_strings(blob):
    """The StringFileInfo values of a VS_VERSIONINFO block."""
    def node(offset):
        length, value_length, kind = struct.unpack_from("<HHH", blob, offset)
        end_key = offset + 6
        while blob[end_key:end_key + 2] != b"\0\0":
            end_key += 2
        key = blob[offset + 6:end_key].decode("utf-16-le")
        value_at = (end_key + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        value = blob[value_at:value_at + value_size]
        children = []
        child = (value_at + value_size + 3) & ~3
        while child < offset + length:
            sub = node(child)
            children.append(sub)
            child = (child + sub[3] + 3) & ~3
        return key, value, children, length

    key, fixed, children, _ = node(0)
    if key != "VS_VERSION_INFO" or struct.unpack_from("<I", fixed)[0] != 0xFEEF04BD:
        fail("not a VS_VERSION_INFO block")
    values = {}
    for name, _, tables, _ in children:
        if name == "StringFileInfo":
            for _, _, entries, _ in tables:
                for k, v, _, _ in entries:
                    values[k] = v.decode("utf-16-le").rstrip("\0")
    file_version = struct.unpack_from("<II", fixed, 8)
    return values, "%d.%d.%d.%d" % (file_version[0] >> 16, file_version[0] & 0xFFFF,
                                    file_version[1] >> 16, file_version[1] & 0xFFFF)


def case_resources():
    with open(EXE, "rb") as f:
        pe = PeFile(f.read())
    resources = pe.resources()
    manifests = [v for k, v in resources.items() if k[0] == RT_MANIFEST]
    check([k[1] for k in resources if k[0] == RT_MANIFEST] == [1], "one manifest, number 1 (read at start)")
    manifest = manifests[0].decode("utf-8")
    for pattern, what in (
            (r"<dpiAwareness[^>]*>\s*PerMonitorV2\b", "per-monitor-v2 DPI awareness"),
            (r"<dpiAware[^>]*>\s*true/pm\s*<", "per-monitor DPI awareness for older Windows 10"),
            (r"<longPathAware[^>]*>\s*true\s*<", "long-path awareness"),
            (r"<activeCodePage[^>]*>\s*UTF-8\s*<", "the UTF-8 code page"),
            (r'<supportedOS Id="\{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a\}"', "supportedOS: Windows 10 and 11"),
            (r'<requestedExecutionLevel level="asInvoker"', "runs as the user who starts it")):
        check(re.search(pattern, manifest) is not None, "manifest: " + what)

    versions = [v for k, v in resources.items() if k[0] == RT_VERSION]
    check(len(versions) == 1, "one version resource")
    values, file_version = version_strings(versions[0])
    print("version strings: %r, file version %s" % (values, file_version))
    for key, expected in (("ProductName", "Tamblewick"), ("FileDescription", "Tamblewick"),
                          ("OriginalFilename", "tamble-wick.exe"), ("InternalName", "tamble-wick")):
        check(values.get(key) == expected, "%s %r" % (key, expected))
    check(re.fullmatch(r"\d+\.\d+\.\d+", values.get("FileVersion", "")) is not None
          and file_version.startswith(values["FileVersion"] + "."), "FileVersion %r matches the fixed %s"
          % (values.get("FileVersion"), file_version))
    check(any(k[0] == 14 for k in resources), "an icon group for Explorer")

    names = [s[0] for s in pe.sections]
    print("sections: %s" % " ".join(names))
    check(not [n for n in names if n.startswith(".debug")], "no debug sections in the program")
    link = pe.section(".gnu_debuglink")
    check(link is not None, "a debug link")
    target = link[:link.index(b"\0")].decode()
    crc = struct.unpack_from("<I", link, (len(target) + 4) & ~3)[0]
    debug = os.path.join(os.path.dirname(EXE), target)
    check(target == "tamble-wick.debug" and os.path.isfile(debug), "the link names %r beside it" % target)
    with open(debug, "rb") as f:
        symbols = f.read()
    check(zlib.crc32(symbols) == crc, "the symbols' checksum matches the link")
    check(b".debug_info" in symbols, "the symbols file holds the debug information")
    size = os.path.getsize(EXE)
    print("program %.1f MB, symbols %.1f MB" % (size / 1e6, len(symbols) / 1e6))


if __name__ == "__main__":
    sys.exit(run_case(case_resources))
