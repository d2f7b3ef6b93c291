"""Most-specific route look-ups through the routing socket agree with Python's ipaddress.

The routes belong to a family that the test kernel keeps for its own tests, with Internet-shaped
addresses on lo0 (192.0.2.1/24), so the judge needs no network of its own."""

import ipaddress
import random

TEST_FAMILY = 35
GATEWAY_NET = "192.0.2."
HOST = 33  # the script's prefix length for a host route


def key(address, bits):
    """The model's name for a route: its network, and whether it is a host route."""
    return (ipaddress.ip_network(f"{address}/{min(bits, 32)}", strict=False), bits == HOST)


def most_specific(table, address):
    ip = ipaddress.ip_address(address)
    candidates = [(net.prefixlen + host, gateway) for (net, host), gateway in table.items() if ip in net]
    return max(candidates)[1] if candidates else "ESRCH"


class Script:
    def __init__(self):
        self.lines, self.expected, self.table = [], [], {}

    def add(self, address, bits, gateway):
        self.lines.append(f"a {address} {bits} {gateway}")
        name = key(address, bits)
        self.expected.append("EEXIST" if name in self.table else "ok")
        self.table.setdefault(name, gateway)

    def delete(self, address, bits):
        self.lines.append(f"d {address} {bits}")
        self.expected.append("ok" if self.table.pop(key(address, bits), None) else "ESRCH")

    def get(self, address):
        self.lines.append(f"g {address}")
        self.expected.append(most_specific(self.table, address))


def run(lab, script):
    disk = lab.root_disk({"/script": "\n".join(script.lines) + "\n"})
    machine = lab.boot(disk, kernel="TEST")
    machine.run("sysctl debug.run_test=route_family_on_loopback")
    machine.run(f"/tests/net/route_script {TEST_FAMILY} /script /results", seconds=1200)
    machine.halt()
    results = disk.read("/results").decode().split("\n")[:-1]
    assert len(results) == len(script.lines)
    for line, got, wanted in zip(script.lines, results, script.expected):
        assert got == wanted, f"{line}: got {got}, the model says {wanted}"


def test_nested_routes_answer_the_most_specific_also_after_deletes(lab):
    routes = [("0.0.0.0", 0), ("10.0.0.0", 8), ("10.1.0.0", 16), ("10.1.2.0", 24), ("10.1.2.3", HOST)]
    destinations = [
        "10.1.2.3", "10.1.2.4", "10.1.2.0", "10.1.2.255", "10.1.3.3", "10.1.255.255", "10.1.0.0", "10.2.2.3",
        "10.0.0.1", "10.255.255.255", "11.1.2.3", "9.255.255.255", "0.0.0.0", "255.255.255.255", "10.1.2.2",
        "10.129.2.3", "138.1.2.3", "10.1.130.3", "10.1.2.131", "192.0.2.9",
    ]
    script = Script()
    for n, (address, bits) in enumerate(routes):
        script.add(address, bits, f"{GATEWAY_NET}{n + 2}")
    for address in destinations:
        script.get(address)
    order = list(routes)
    random.Random(1).shuffle(order)
    for address, bits in order:
        script.delete(address, bits)
        for destination in destinations:
            script.get(destination)
    run(lab, script)


def test_seeded_adds_deletes_and_gets_match_the_model(lab):
    rng = random.Random(5000)
    bases = ["10.0.0.0", "10.1.0.0", "10.1.2.0", "172.16.0.0", "10.200.0.0"]
    lengths = [0, 1, 7, 8, 9, 15, 16, 17, 23, 24, 25, 30, 31, HOST, HOST]

    def address():
        base = int(ipaddress.ip_address(rng.choice(bases)))
        return str(ipaddress.ip_address(base | rng.getrandbits(rng.choice([8, 16]))))

    script = Script()
    for _ in range(5000):
        roll = rng.random()
        if roll < 0.35:
            script.add(address(), rng.choice(lengths), f"{GATEWAY_NET}{rng.randint(2, 254)}")
        elif roll < 0.55 and script.table and rng.random() < 0.8:
            (net, host), _ = rng.choice(sorted(script.table.items(), key=str))
            script.delete(str(net.network_address) if not host else str(net.network_address), HOST if host else net.prefixlen)
        elif roll < 0.55:
            script.delete(address(), rng.choice(lengths))
        else:
            script.get(address())
    run(lab, script)
