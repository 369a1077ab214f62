#!/usr/bin/env python3
"""Checks that ostrel.inf installs the image the build made.

    check_inf.py INF IMAGE --hardware-id root\\ostrel [--expect-failures WORD ...]

  - the image's file name is the one [SourceDisksFiles] copies from the
    disk, the one the device's CopyFiles section copies, and the file of the
    service's ServiceBinary;
  - the service is a kernel driver (ServiceType 1), as a native-subsystem
    image is, and is the service the device's .Services section adds (with
    SPSVCINST_ASSOCSERVICE, the device's function driver);
  - the models section for the image's architecture (NTamd64 for x86-64)
    lists the hardware id, with the install section that copies the image.

With --expect-failures the INF is one made to break the rules: the check
passes only when, for every WORD, some failure message contains it.
"""

import argparse
import os
import re
import struct
import sys

MACHINES = {0x8664: "ntamd64", 0xAA64: "ntarm64", 0x14C: "ntx86"}
SERVICE_KERNEL_DRIVER = 1
IMAGE_SUBSYSTEM_NATIVE = 1
SPSVCINST_ASSOCSERVICE = 0x2


def read_inf(path):
    """{section (lower case): [(key or None, [values])]}, and the strings."""
    sections, current = {}, None
    with open(path, encoding="utf-8-sig") as file:
        for raw in file:
            line = raw.split(";", 1)[0].strip()
            if not line:
                continue
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1].strip().lower(), [])
                continue
            if current is None:
                continue
            key, values = None, line
            if "=" in line:
                key, values = (part.strip() for part in line.split("=", 1))
            current.append((key, [value.strip().strip('"') for value in values.split(",")]))
    strings = {key.lower(): values[0] for key, values in sections.get("strings", []) if key}
    return sections, strings


def expand(value, strings):
    return re.sub(r"%([^%]+)%", lambda match: strings.get(match.group(1).lower(), match.group(0)), value)


def image_facts(path):
    with open(path, "rb") as file:
        data = file.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    machine = struct.unpack_from("<H", data, pe + 4)[0]
    subsystem = struct.unpack_from("<H", data, pe + 24 + 68)[0]
    return machine, subsystem


def check(inf_path, image_path, hardware_id):
    failures = []
    sections, strings = read_inf(inf_path)
    image_name = os.path.basename(image_path).lower()
    machine, subsystem = image_facts(image_path)

    def entries(section):
        return sections.get(section.lower(), [])

    def value(section, key):
        for entry_key, values in entries(section):
            if entry_key and entry_key.lower() == key.lower():
                return expand(values[0], strings)
        return None

    source_files = [key.lower() for key, _ in entries("SourceDisksFiles") if key]
    if image_name not in source_files:
        failures.append(f"[SourceDisksFiles] does not name {image_name}: {source_files}")

    # The models section for the image's architecture, through [Manufacturer].
    architecture = MACHINES.get(machine)
    models = []
    for _, values in entries("Manufacturer"):
        base, decorations = values[0], values[1:]
        for decoration in decorations:
            if decoration.lower().split(".")[0] == architecture:
                models.append(f"{base}.{decoration}")
    if not models:
        failures.append(f"[Manufacturer] has no models section for {architecture} (machine {machine:#x})")
    install_sections = []
    for model in models:
        for _, values in entries(model):
            if len(values) >= 2 and hardware_id.lower() in (v.lower() for v in values[1:]):
                install_sections.append(values[0])
    if models and not install_sections:
        failures.append(f"no models section ({', '.join(models)}) lists the hardware id {hardware_id}")

    for install in install_sections:
        # The decorated install section (.NT) when there is one.
        section = f"{install}.NT" if f"{install}.nt".lower() in sections else install
        copied = []
        for key, values in entries(section):
            if key and key.lower() == "copyfiles":
                for copy_section in values:
                    copied += [(entry_values[0] if not k else k).lower() for k, entry_values in entries(copy_section)]
        if image_name not in copied:
            failures.append(f"[{section}] copies {copied}, not {image_name}")

        services = [values for key, values in entries(f"{section}.Services") if key and key.lower() == "addservice"]
        function_services = [values for values in services
                             if len(values) >= 3 and int(expand(values[1], strings), 0) & SPSVCINST_ASSOCSERVICE]
        if not function_services:
            failures.append(f"[{section}.Services] adds no service as the device's function driver")
        for values in function_services:
            name, service_section = values[0], values[2]
            service_type = value(service_section, "ServiceType")
            binary = value(service_section, "ServiceBinary")
            if service_type is None or int(service_type, 0) != SERVICE_KERNEL_DRIVER:
                failures.append(f"service {name}: ServiceType {service_type}, not a kernel driver (1)")
            if subsystem != IMAGE_SUBSYSTEM_NATIVE:
                failures.append(f"service {name} is a kernel driver but the image's subsystem is {subsystem}")
            if binary is None or binary.replace("/", "\\").split("\\")[-1].lower() != image_name:
                failures.append(f"service {name}: ServiceBinary {binary} is not {image_name}")
    return failures, install_sections


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("inf")
    parser.add_argument("image")
    parser.add_argument("--hardware-id", required=True)
    parser.add_argument("--expect-failures", nargs="+", metavar="WORD")
    args = parser.parse_args()
    failures, installs = check(args.inf, args.image, args.hardware_id)
    if args.expect_failures:
        for failure in failures:
            print(f"caught: {failure}")
        missed = [word for word in args.expect_failures if not any(word in failure for failure in failures)]
        if missed:
            print(f"{args.inf}: the check let through what it should catch: {', '.join(missed)}")
            return 1
        print(f"{args.inf}: every inconsistency it has was caught")
        return 0
    for failure in failures:
        print(f"{args.inf}: {failure}")
    if failures:
        return 1
    print(f"{args.inf}: installs {os.path.basename(args.image)} (a kernel driver service) "
          f"on {args.hardware_id} through [{', '.join(installs)}]")
    return 0


if __name__ == "__main__":
    sys.exit(main())
