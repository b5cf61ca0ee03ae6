#!/usr/bin/env python3
"""scripts/check-layers over a copy of src/: the copy as it is passes, and each planted
include across the layer table fails, naming the file, its line and the include.
Usage: check_layers_test.py <check-layers> <src-folder>
"""
import os
import shutil
import subprocess
import sys
import tempfile

# (file that gets the include, the include, the layer named in the fault)
PLANTED = [
    # The Qo family into the Ze Rezedi family, and back.
    ("sensors/qo_sensor/qo_sensor.cpp", "sensors/zerezedi/zr_device.h", "zerezedi_family"),
    ("sensors/qo_sensor/tindrake/driver.cpp", "sensors/zerezedi/usbhid/hid_context.h", "zerezedi_family"),
    ("sensors/zerezedi/zr_device.cpp", "sensors/qo_sensor/device_comms.h", "qo_family"),
    ("sensors/zerezedi/usbhid/hid_context.cpp", "sensors/qo_sensor/tindrake/context.h", "qo_family"),
    # The backend up into a family, the server into a family.
    ("backend/scanning.cpp", "sensors/qo_sensor/tindrake/context.h", "qo_family"),
    ("backend/routing.cpp", "sensors/qo_sensor/libusb/usb_library.h", "qo_family"),
    ("server/command_handler/dispatcher.cpp", "sensors/zerezedi/zr_device.h", "zerezedi_family"),
]


def run(script, src):
    return subprocess.run([sys.executable, script, src], capture_output=True, text=True)


def main():
    script, src = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        copy = os.path.join(work, "src")
        shutil.copytree(src, copy)
        clean = run(script, copy)
        if clean.returncode != 0:
            failures.append(f"the unchanged copy fails:\n{clean.stdout}{clean.stderr}")
        for path, include, layer in PLANTED:
            full = os.path.join(copy, path)
            with open(full, encoding="utf-8") as f:
                original = f.read()
            lines = original.splitlines(keepends=True)
            # After the file's first line, so the fault names line 2.
            planted = lines[:1] + [f'#include "{include}"\n'] + lines[1:]
            with open(full, "w", encoding="utf-8") as f:
                f.writelines(planted)
            result = run(script, copy)
            with open(full, "w", encoding="utf-8") as f:
                f.write(original)
            named = any(line.startswith(f"{path}:2: ") and line.endswith(f" may not include {include} ({layer})")
                        for line in result.stdout.splitlines())
            if result.returncode == 0:
                failures.append(f"{path} including {include} passes")
            elif not named:
                failures.append(f"{path} including {include}: no fault names it:\n{result.stdout}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
