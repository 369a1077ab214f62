#!/usr/bin/env python3
"""Checks that a PE image is a Windows x64 kernel driver that imports nothing
but what its .def files list.

    check_image.py IMAGE --def ntoskrnl.def --def storport.def
                   [--nm NM --exports ntoskrnl.exe=IMPORT_LIBRARY]
                   [--allowed kernel_symbols.allowed]
                   [--expect-failures WORD ...]

Checked, from the file alone:
  - PE32+ for x86-64 (machine 0x8664, optional header magic 0x20b);
  - subsystem native (1);
  - the entry point is the symbol DriverEntry (from the image's COFF symbol
    table);
  - no TLS directory, and no section both writable and executable;
  - relocatable: base relocations present, not stripped, DYNAMIC_BASE and
    NX_COMPAT set; the optional header's checksum is the image's;
  - no delay-load or bound imports, no import by ordinal;
  - imports from no DLL but those the .def files name (each LIBRARY must be
    ntoskrnl.exe, storport.sys or hal.dll), and from each exactly the names
    its .def file lists: a routine imported and not listed is a new
    dependency, one listed and not imported a stale entry.
With --exports DLL=LIBRARY (an import library of that DLL made from its
real exports, e.g. mingw-w64's libntoskrnl.a, read with --nm), every name its
.def lists must be one the DLL exports. With --allowed, every imported name must be on that list too
(the host build's list of what kernel code may call).

With --expect-failures the image is one made to break the rules: the check
passes only when, for every WORD, some failure message contains it.
"""

import argparse
import struct
import subprocess
import sys

IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
PE32_PLUS = 0x20B
IMAGE_SUBSYSTEM_NATIVE = 1
DLLCHARACTERISTICS_DYNAMIC_BASE = 0x0040
DLLCHARACTERISTICS_NX_COMPAT = 0x0100
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_WRITE = 0x80000000

DIRECTORY_IMPORT = 1
DIRECTORY_BASERELOC = 5
DIRECTORY_TLS = 9
DIRECTORY_BOUND_IMPORT = 11
DIRECTORY_DELAY_IMPORT = 13

KERNEL_DLLS = {"ntoskrnl.exe", "storport.sys", "hal.dll"}


class Image:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        (self.machine, sections, _, self.symbol_table, self.symbol_count, optional_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, pe + 4)
        optional = pe + 24
        self.checksum_offset = optional + 64
        self.magic = struct.unpack_from("<H", data, optional)[0]
        if self.magic != PE32_PLUS:
            self.entry = self.subsystem = self.dll_characteristics = None
            self.directories = []
        else:
            self.entry = struct.unpack_from("<I", data, optional + 16)[0]
            self.checksum, self.subsystem, self.dll_characteristics = struct.unpack_from("<IHH", data, optional + 64)
            count = struct.unpack_from("<I", data, optional + 108)[0]
            self.directories = [struct.unpack_from("<II", data, optional + 112 + 8 * i) for i in range(count)]
        self.sections = []
        for i in range(sections):
            at = optional + optional_size + 40 * i
            name = data[at:at + 8].rstrip(b"\0").decode("latin-1")
            vsize, va, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
            flags = struct.unpack_from("<I", data, at + 36)[0]
            self.sections.append((name, va, max(vsize, raw_size), raw_at, raw_size, flags))

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def offset(self, rva):
        for _, va, size, raw_at, raw_size, _ in self.sections:
            if va <= rva < va + size and rva - va < raw_size:
                return raw_at + rva - va
        raise ValueError(f"RVA {rva:#x} is in no section's file data")

    def string(self, rva):
        at = self.offset(rva)
        return self.data[at:self.data.index(b"\0", at)].decode("latin-1")

    def imports(self):
        """{dll: [names]}, and the ordinal imports as "#n"."""
        rva, size = self.directory(DIRECTORY_IMPORT)
        result = {}
        if not rva:
            return result
        at = self.offset(rva)
        while True:
            lookup, _, _, name_rva, address_table = struct.unpack_from("<IIIII", self.data, at)
            if not name_rva:
                break
            names = result.setdefault(self.string(name_rva), [])
            thunk = self.offset(lookup or address_table)
            while True:
                entry = struct.unpack_from("<Q", self.data, thunk)[0]
                if not entry:
                    break
                if entry >> 63:
                    names.append(f"#{entry & 0xFFFF}")
                else:
                    names.append(self.string(entry + 2))  # after the 2-byte hint
                thunk += 8
            at += 20
        return result

    def symbol_rva(self, wanted):
        """The RVA of a symbol of the COFF symbol table, or None."""
        if not self.symbol_table:
            return None
        strings = self.symbol_table + 18 * self.symbol_count
        index = 0
        while index < self.symbol_count:
            at = self.symbol_table + 18 * index
            raw_name = self.data[at:at + 8]
            value, section, _, _, aux = struct.unpack_from("<IhHBB", self.data, at + 8)
            if raw_name[:4] == b"\0\0\0\0":
                start = strings + struct.unpack_from("<I", raw_name, 4)[0]
                name = self.data[start:self.data.index(b"\0", start)].decode("latin-1")
            else:
                name = raw_name.rstrip(b"\0").decode("latin-1")
            if name == wanted and section > 0:
                return self.sections[section - 1][1] + value
            index += 1 + aux
        return None

    def computed_checksum(self):
        data = self.data
        total = 0
        padded = data + b"\0" * (len(data) % 2)
        for (word,) in struct.iter_unpack("<H", padded):
            total += word
        # The checksum field itself counts as zero.
        stored = struct.unpack_from("<I", data, self.checksum_offset)[0]
        total -= (stored & 0xFFFF) + (stored >> 16)
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        return total + len(data)


def read_def(path):
    """(LIBRARY name, [export names]) of a .def file."""
    library, names, in_exports = None, [], False
    with open(path, encoding="utf-8") as file:
        for line in file:
            line = line.split(";", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            if words[0] == "LIBRARY":
                library = words[1].strip('"')
            elif words[0] == "EXPORTS":
                in_exports = True
            elif in_exports:
                names.append(words[0].split("=", 1)[0])
    if not library:
        raise ValueError(f"{path}: no LIBRARY line")
    return library, names


def read_list(path):
    names = set()
    with open(path, encoding="utf-8") as file:
        for line in file:
            line = line.split("#", 1)[0].strip()
            if line:
                names.add(line)
    return names


def read_exports(nm, library):
    """The names an import library defines as __imp_<name>."""
    listing = subprocess.run([nm, "--defined-only", library], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in listing.splitlines():
        words = line.split()
        if words and words[-1].startswith("__imp_"):
            names.add(words[-1][len("__imp_"):])
    return names


def check(image, defs, exports, allowed):
    failures = []
    if image.machine != IMAGE_FILE_MACHINE_AMD64:
        failures.append(f"machine {image.machine:#x}, not x86-64 ({IMAGE_FILE_MACHINE_AMD64:#x})")
    if image.magic != PE32_PLUS:
        failures.append(f"optional header magic {image.magic:#x}, not PE32+")
        return failures
    if image.subsystem != IMAGE_SUBSYSTEM_NATIVE:
        failures.append(f"subsystem {image.subsystem}, not native ({IMAGE_SUBSYSTEM_NATIVE})")
    driver_entry = image.symbol_rva("DriverEntry")
    if driver_entry is None:
        failures.append("entry point: no symbol DriverEntry in the image's symbol table")
    elif image.entry != driver_entry:
        failures.append(f"entry point {image.entry:#x} is not DriverEntry ({driver_entry:#x})")
    if image.directory(DIRECTORY_TLS) != (0, 0):
        failures.append("a TLS directory: kernel images have no thread-local storage")
    for name, _, _, _, _, flags in image.sections:
        if flags & SCN_MEM_WRITE and flags & SCN_MEM_EXECUTE:
            failures.append(f"section {name} is writable and executable")
    if image.characteristics & IMAGE_FILE_RELOCS_STRIPPED or image.directory(DIRECTORY_BASERELOC)[1] == 0:
        failures.append("no base relocations: the kernel loads a driver at any address")
    for flag, name in ((DLLCHARACTERISTICS_DYNAMIC_BASE, "DYNAMIC_BASE"), (DLLCHARACTERISTICS_NX_COMPAT, "NX_COMPAT")):
        if not image.dll_characteristics & flag:
            failures.append(f"DllCharacteristics lacks {name}")
    if image.checksum != image.computed_checksum():
        failures.append(f"checksum {image.checksum:#x}, the image's is {image.computed_checksum():#x}")
    for index, name in ((DIRECTORY_DELAY_IMPORT, "delay-load"), (DIRECTORY_BOUND_IMPORT, "bound")):
        if image.directory(index) != (0, 0):
            failures.append(f"{name} imports")

    expected = {}
    for library, names in defs:
        if library.lower() not in KERNEL_DLLS:
            failures.append(f"a .def file for {library}, which is no kernel module ({', '.join(sorted(KERNEL_DLLS))})")
        expected[library.lower()] = set(names)
    for dll, names in sorted(image.imports().items()):
        listed = expected.get(dll.lower())
        if listed is None:
            failures.append(f"imports from {dll}, which no .def file lists: {', '.join(names)}")
            continue
        for name in names:
            if name.startswith("#"):
                failures.append(f"imports {dll} ordinal {name[1:]}")
            elif name not in listed:
                failures.append(f"imports {dll}!{name}, which its .def file does not list (a new dependency)")
            elif allowed is not None and name not in allowed:
                failures.append(f"imports {dll}!{name}, which kernel_symbols.allowed does not allow")
        for name in sorted(listed - set(names)):
            failures.append(f"the .def file of {dll} lists {name}, which the image does not import")
    for library, names in defs:
        known = exports.get(library.lower())
        if known is None:
            continue
        for name in names:
            if name not in known:
                failures.append(f"{library} does not export {name} (by its import library)")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("image")
    parser.add_argument("--def", dest="defs", action="append", default=[], required=True)
    parser.add_argument("--exports", action="append", default=[], metavar="DLL=IMPORT_LIBRARY")
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--allowed")
    parser.add_argument("--expect-failures", nargs="+", metavar="WORD")
    args = parser.parse_args()

    with open(args.image, "rb") as file:
        image = Image(file.read())
    defs = [read_def(path) for path in args.defs]
    exports = {}
    for item in args.exports:
        dll, path = item.split("=", 1)
        exports[dll.lower()] = read_exports(args.nm, path)
    allowed = read_list(args.allowed) if args.allowed else None
    failures = check(image, defs, exports, allowed)

    if args.expect_failures:
        for failure in failures:
            print(f"caught: {failure}")
        missed = [word for word in args.expect_failures if not any(word in failure for failure in failures)]
        if missed:
            print(f"{args.image}: the check let through what it should catch: {', '.join(missed)}")
            return 1
        print(f"{args.image}: every rule it breaks was caught")
        return 0

    for failure in failures:
        print(f"{args.image}: {failure}")
    if failures:
        return 1
    imports = image.imports()
    print(f"{args.image}: PE32+ x86-64, native subsystem, entered at DriverEntry ({image.entry:#x}), "
          f"no TLS, no writable and executable section, relocatable, checksum {image.checksum:#x}")
    for dll, names in sorted(imports.items()):
        print(f"  {dll}: {len(names)} imports, exactly its .def file: {' '.join(names)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
