"""Turns a kernel configuration into the C++ source of the image's device tables.

usage: generate.py CONFIGURATION OUTPUT

Also writes OUTPUT.d, which tells the build what was read.
"""
import sys
from pathlib import Path

from configuration import LIMITS, ConfigError, Configuration


def quoted(text):
    return "nullptr" if text is None else '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def signed(value):
    """Addresses are written unsigned but held in an int."""
    return str(value) if value < 1 << 31 else f"int({value:#x})"


def array(declaration, items):
    return [f"{declaration}[] = {{", *(f"    {item}," for item in items), "};"]


def identity(config):
    yield f"const char kernel_ident[] = {quoted(config.ident)};"
    limits = ", ".join(f".{name} = {config.limits[name]}" for name in LIMITS)
    yield f"const kernel_limits configured_limits = {{{limits}}};"
    if config.embed:
        yield "[[gnu::used]] static const char configuration_text[] ="
        yield from ("    " + quoted(line)[:-1] + '\\n"' for line in config.text)
        yield "    ;"


def attributes(config, drivers):
    for name in dict.fromkeys(name for driver in drivers for name in driver.offers):
        locators = config.attributes[name]
        if locators:
            yield from array(f"static const cflocdesc {name}_locators", (
                f"{{{quoted(locator)}, nullptr, 0}}" if default is None
                else f'{{{quoted(locator)}, "{default}", {signed(default)}}}'
                for locator, default in locators.items()))
        table = f"{name}_locators" if locators else "nullptr"
        yield f"static const cfiattrdata {name}cf_iattrdata = {{{quoted(name)}, {len(locators)}, {table}}};"


def driver_tables(config):
    drivers = [driver for driver in config.drivers.values() if driver.used]
    yield from attributes(config, drivers)
    for driver in drivers:
        name, offers = driver.name, "nullptr"
        if driver.offers:
            offers = f"{name}_iattrs"
            yield from array(f"static const cfiattrdata* const {offers}",
                             [*(f"&{attribute}cf_iattrdata" for attribute in driver.offers), "nullptr"])
        yield (f"constinit cfdriver {name}_cd = "
               f"{{.name = {quoted(name)}, .class_code = devclass::{driver.class_code}, .iattrs = {offers}}};")
        if driver.attachments:
            yield from (f"extern cfattach {attachment}_ca;" for attachment in driver.attachments)
            yield from array(f"static cfattach* const {name}_attachments",
                             [*(f"&{attachment}_ca" for attachment in driver.attachments), "nullptr"])
    yield from array("cfdriver* const cfdriver_list_initial", [*(f"&{d.name}_cd" for d in drivers), "nullptr"])
    yield from array("const cfattachlist cfattachinit",
                     [*(f"{{{quoted(d.name)}, {d.name}_attachments}}" for d in drivers if d.attachments), "{}"])


def device_tables(config):
    parents = list(dict.fromkeys(device.parent for device in config.devices if device.parent))
    for index, parent in enumerate(parents):
        unit = "CFUNIT_ANY" if parent.unit is None else parent.unit
        yield f"static const cfparent pspec{index} = {{{quoted(parent.attribute)}, {quoted(parent.driver)}, {unit}}};"
    entries = []
    for index, device in enumerate(config.devices):
        locators = "nullptr"
        if device.locators:
            locators = f"locators{index}"
            yield f"static int {locators}[] = {{{', '.join(map(signed, device.locators))}}};"
        state = "CFSTATE_STAR" if device.unit is None else "CFSTATE_NOT_FOUND"
        parent = f"&pspec{parents.index(device.parent)}" if device.parent else "nullptr"
        entries.append(f"{{{quoted(device.driver)}, {quoted(device.attachment)}, {device.unit or 0}, {state}, "
                       f"{locators}, {signed(device.flags)}, {parent}}}")
    yield from array("constinit cfdata cfdata_initial", [*entries, "{}"])
    yield from array("const int16_t cfroots", [*(i for i, d in enumerate(config.devices) if not d.parent), -1])


def pseudo_device_table(config):
    yield from (f"void {name}attach(int count);" for name in config.pseudo_devices)
    yield from array("const pseudo_device pdevinit",
                     [*(f"{{{name}attach, {count}}}" for name, count in config.pseudo_devices.items()), "{}"])


def switch_table(config, kind, side):
    """The table reaches to the highest reserved major, so that majors handed out later lie beyond it."""
    reserved = {getattr(major, side): major for major in config.majors.values()}
    reserved.pop(None, None)
    present = {number: major.name for number, major in reserved.items() if major.present}
    length = max(reserved, default=0) + 1
    yield from (f"extern const {kind} {name}_{kind};" for name in present.values())
    yield from array(f"const {kind}* {kind}0",
                     (f"&{present[i]}_{kind}" if i in present else "nullptr" for i in range(length)))
    yield f"const int sys_{kind}s = {length};"


def switch_tables(config):
    def shown(major):
        return "DEVSW_NO_MAJOR" if major is None else major

    yield from switch_table(config, "bdevsw", "block")
    yield from switch_table(config, "cdevsw", "character")
    yield from array("devsw_name devsw_conv0", [
        f"{{{quoted(m.name)}, {shown(m.block)}, {shown(m.character)}}}" for m in config.majors.values()] or ["{}"])
    yield f"const int sys_devsw_convs = {len(config.majors)};"


def source(config):
    lines = ["// Generated from the kernel configuration: do not edit."]
    lines += [f'#include "kern/device/{header}.h"' for header in ("configuration", "device", "devsw")]
    for section in identity, driver_tables, device_tables, pseudo_device_table, switch_tables:
        lines += ["", *section(config)]
    return "\n".join(lines) + "\n"


def main(path, output):
    try:
        config = Configuration(path)
    except (ConfigError, OSError) as error:
        sys.exit(str(error))
    Path(output).write_text(source(config))
    Path(output + ".d").write_text(f"{output}: {' '.join(str(file.resolve()) for file in config.files)}\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(*sys.argv[1:])
