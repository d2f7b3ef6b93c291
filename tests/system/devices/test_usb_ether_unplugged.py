"""Every USB Ethernet adapter pulled out while its interface is brought down and up and its IPv6 address,
with the multicast group that comes with it, is added and removed over and over: once the hub driver has
seen the port empty, and a request already under way has failed, no control request goes to the address
the adapter had. The controller's model records the SETUPs that no device answered."""

from devices.test_usb import usb_boot

ADAPTERS = {"usmsc0": "smsc95xx", "cdce0": "cdc-ether", "urndis0": "rndis", "udav0": "dm9601", "mos0": "mcs7830",
            "url0": "rtl8150", "aue0": "pegasus", "cue0": "catc", "kue0": "kl5kusb101:warm", "axe0": "asix",
            "ure0": "rtl8153", "axen0": "ax88179", "mue0": "lan78xx", "upl0": "pl2301"}

FRAMES = 2048  # the frame number's period
SETTLE = 10  # frames in which a control transfer already under way is tried again and given up


def since(frame, start):
    return (frame - start) % FRAMES


def test_no_request_reaches_an_adapter_once_it_is_known_to_be_gone(lab):
    machine = usb_boot(lab, *(f"r.{n}:{kind}" for n, kind in enumerate(ADAPTERS.values(), 1)),
                       extra=["--usb", "r:hub:ports=14"])
    for n, name in enumerate(ADAPTERS, 1):
        machine.run(f"ifconfig {name} inet 10.9.{n}.2/24 up")
    machine.run("sleep 3")
    late = {}
    for n, name in enumerate(ADAPTERS, 1):
        machine.run(f"(while ifconfig {name} down && ifconfig {name} up; do :; done) > /dev/null 2>&1 &"
                    f"(while ifconfig {name} inet6 2001:db8:{n}::2/64 alias && "
                    f"ifconfig {name} inet6 2001:db8:{n}::2 delete; do :; done) > /dev/null 2>&1 &")
        machine.run("sleep 1")
        machine.command("usb-unanswered")
        machine.command("usb-log", "r")
        machine.command("usb-unplug", f"r.{n}")
        machine.expect(f"{name}: detached\n", seconds=30)
        machine.run("sleep 2")
        assert name not in machine.run("ifconfig -a"), machine.log
        record = machine.command("usb-unanswered").split()
        hub = machine.command("usb-log", "r").split()
        marker = next(i for i, e in enumerate(record) if e.startswith("unplug:"))
        unplugged = int(record[marker].split(":")[3])
        cleared = [int(e.split(":")[0]) for e in hub if e.endswith(f":setup:0:23011000{n:02x}000000")]
        assert cleared, hub
        known = since(cleared[0], unplugged)
        sent = [(since(int(frame), unplugged), setup) for frame, _address, setup in
                (e.split(":")[1:] for e in record[marker + 1:])]
        late[name] = [(at - known, setup) for at, setup in sent if at > known + SETTLE]
    assert "panic" not in machine.log
    assert all(not requests for requests in late.values()), {n: r for n, r in late.items() if r}
