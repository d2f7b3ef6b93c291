"""Reads and checks a kernel configuration. The format is described in docs/configuration.md."""
import re
from dataclasses import dataclass, field
from pathlib import Path

CLASSES = ("none", "disk", "network", "tape", "tty", "audio", "bus")
LIMITS = ("maxproc", "maxlwp", "maxfiles", "vnodes")
MAX_MAJORS = 512
MAX_UNIT = (1 << 24) - 1
MAX_DRIVER_NAME = 14


class ConfigError(Exception):
    """A fault in the configuration; its text is "file:line: reason"."""


class LineError(Exception):
    """The reason alone, for the reader to place."""


@dataclass
class Driver:
    name: str
    class_code: str = "none"
    offers: list = field(default_factory=list)
    attachments: list = field(default_factory=list)
    used: bool = False


@dataclass(frozen=True)
class Parent:
    attribute: str
    driver: str | None
    unit: int | None


@dataclass
class Device:
    driver: str
    unit: int | None
    attachment: str
    parent: Parent | None
    locators: list
    flags: int


@dataclass
class Major:
    name: str
    block: int | None
    character: int | None
    present: bool = False


def number(word, low=-(1 << 31), high=(1 << 32) - 1):
    try:
        value = int(word, 0)
    except ValueError:
        raise LineError(f"'{word}' is not a number") from None
    if not low <= value <= high:
        raise LineError(f"{word} is not between {low} and {high}")
    return value


def identifier(word):
    if not re.fullmatch(r"[A-Za-z_]\w*", word, re.ASCII):
        raise LineError(f"'{word}' is not a name")
    return word


def expect(words, least, most, usage):
    if not least <= len(words) <= (most or len(words)):
        raise LineError(f"expected '{usage}'")


def settings(words):
    """Turns name=value words into a dictionary."""
    result = {}
    for word in words:
        name, equals, value = word.partition("=")
        if not equals or not value:
            raise LineError(f"expected name=value, not '{word}'")
        if name in result:
            raise LineError(f"'{name}' is given twice")
        result[name] = value
    return result


def declare(table, kind, name, value):
    if name in table:
        raise LineError(f"{kind} '{name}' is already declared")
    table[name] = value


def look_up(table, kind, name):
    if name not in table:
        raise LineError(f"unknown {kind} '{name}'")
    return table[name]


class Configuration:
    def __init__(self, path):
        self.ident = None
        self.embed = False
        self.options = {}
        self.limits = {}
        self.attributes = {}  # name -> {locator: default, or None}
        self.drivers = {}
        self.devices = []
        self.pseudo_devices = {}  # name -> count
        self.majors = {}
        self.text = []  # the lines that choose, as against those that declare
        self.files = []
        self.reading = []

        self.read(Path(path))
        missing = [f"limit {name}" for name in LIMITS if name not in self.limits]
        missing += [] if self.ident else ["ident"]
        if missing:
            raise ConfigError(f"{path}:1: no '{missing[0]}' line")

    def read(self, path):
        lines = path.read_text().splitlines()
        self.files.append(path)
        self.reading.append(path.resolve())
        for line_number, line in enumerate(lines, 1):
            words = line.partition("#")[0].split()
            try:
                if words:
                    self.read_line(*words)
            except LineError as reason:
                raise ConfigError(f"{path}:{line_number}: {reason}") from None
        self.reading.pop()

    def read_line(self, keyword, *words):
        handler = getattr(self, "on_" + keyword.replace("-", "_"), None)
        if not handler:
            raise LineError(f"unknown keyword '{keyword}'")
        handler(words)
        if keyword not in ("include", "attribute", "driver", "major"):
            self.text.append(" ".join((keyword, *words)))

    def on_include(self, words):
        expect(words, 1, 1, "include FILE")
        path = self.reading[-1].parent / words[0]
        if path.resolve() in self.reading:
            raise LineError(f"'{words[0]}' includes itself")
        if not path.is_file():
            raise LineError(f"cannot read '{words[0]}'")
        self.read(path)

    def on_ident(self, words):
        expect(words, 1, 1, "ident NAME")
        self.ident = identifier(words[0])

    def on_embed(self, words):
        if words:
            raise LineError("expected 'embed'")
        self.embed = True

    def on_option(self, words):
        expect(words, 1, 1, "option NAME")
        declare(self.options, "option", identifier(words[0]), True)

    def on_limit(self, words):
        expect(words, 2, 2, "limit NAME NUMBER")
        if words[0] not in LIMITS:
            raise LineError(f"unknown limit '{words[0]}'")
        self.limits[words[0]] = number(words[1], 1, (1 << 31) - 1)

    def on_attribute(self, words):
        expect(words, 1, None, "attribute NAME [LOCATOR[=DEFAULT]]...")
        locators = {}
        for word in words[1:]:
            name, equals, default = word.partition("=")
            declare(locators, "locator", identifier(name), number(default) if equals else None)
        declare(self.attributes, "attribute", identifier(words[0]), locators)

    def on_driver(self, words):
        expect(words, 1, 3, "driver NAME [class=CLASS] [offers=ATTRIBUTE,...]")
        name, given = identifier(words[0]), settings(words[1:])
        if name[-1].isdigit() or len(name) > MAX_DRIVER_NAME:
            raise LineError(f"a unit number cannot be appended to '{name}'")
        driver = Driver(name, given.pop("class", "none"))
        if driver.class_code not in CLASSES:
            raise LineError(f"unknown class '{driver.class_code}'")
        if "offers" in given:
            driver.offers = given.pop("offers").split(",")
        for attribute in driver.offers:
            look_up(self.attributes, "attribute", attribute)
        for setting in given:
            raise LineError(f"unknown setting '{setting}'")
        declare(self.drivers, "driver", name, driver)

    def instance(self, word):
        """Splits "sd0" into the driver and 0, and "sd" into the driver and None."""
        name = word.rstrip("0123456789")
        unit = int(word[len(name):]) if name != word else None
        if unit is not None and unit > MAX_UNIT:
            raise LineError(f"unit {unit} is too large")
        return look_up(self.drivers, "driver", name), unit

    def parent(self, word):
        if word == "root":
            return None
        attribute, slash, instance = word.partition("/")
        if not slash:
            raise LineError(f"expected ATTRIBUTE/PARENT or root, not '{word}'")
        look_up(self.attributes, "attribute", attribute)
        if instance == "*":
            return Parent(attribute, None, None)
        driver, unit = self.instance(instance)
        if attribute not in driver.offers:
            raise LineError(f"driver '{driver.name}' does not offer '{attribute}'")
        return Parent(attribute, driver.name, unit)

    def locators(self, parent, given):
        defaults = self.attributes[parent.attribute] if parent else {}
        for name in given:
            look_up(defaults, "locator", name)
        for name, default in defaults.items():
            if default is None and name not in given:
                raise LineError(f"locator '{name}' needs a value")
        return [number(given[name]) if name in given else default for name, default in defaults.items()]

    def on_device(self, words):
        if len(words) < 3 or words[1] != "at":
            raise LineError("expected 'device NAME[UNIT] at ATTRIBUTE/PARENT [NAME=VALUE]...'")
        driver, unit = self.instance(words[0])
        parent, given = self.parent(words[2]), settings(words[3:])
        attachment = identifier(given.pop("as", driver.name))
        flags = number(given.pop("flags", "0"))
        device = Device(driver.name, unit, attachment, parent, self.locators(parent, given), flags)
        if device in self.devices:
            raise LineError("this device is already configured")
        self.devices.append(device)
        driver.used = True
        if attachment not in driver.attachments:
            driver.attachments.append(attachment)

    def on_pseudo_device(self, words):
        expect(words, 1, 2, "pseudo-device NAME [COUNT]")
        name = identifier(words[0])
        declare(self.pseudo_devices, "pseudo-device", name, number(words[1], 1, MAX_UNIT) if words[1:] else 1)
        if name in self.drivers:
            self.drivers[name].used = True

    def on_major(self, words):
        expect(words, 3, 3, "major NAME BLOCK|- CHARACTER|-")
        block, character = (None if word == "-" else number(word, 0, MAX_MAJORS - 1) for word in words[1:])
        for other in self.majors.values():
            if (block is not None and block == other.block) or (
                character is not None and character == other.character
            ):
                raise LineError(f"that major belongs to '{other.name}'")
        declare(self.majors, "major", identifier(words[0]), Major(words[0], block, character))

    def on_switch(self, words):
        expect(words, 1, None, "switch NAME...")
        for name in words:
            look_up(self.majors, "major", name).present = True
