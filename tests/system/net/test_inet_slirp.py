"""The machine as `make run` starts it, on the slirp wire: DHCP from its start-up script, and UDP to a
listener on the host's loopback, which slirp puts at 10.0.2.2."""

import socket

from machine import BUILD


def test_make_run_gets_its_address_from_slirp_and_reaches_the_host(lab):
    disk = lab.copy(BUILD / "root.img")
    machine = lab.power_on(disk, options=["--net", "builtin=slirp"])
    machine.expect("dhcp: le0: bound to 10.0.2.15 (mask 255.255.255.0, router 10.0.2.2)", 120)
    machine.await_shell()
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        listener.bind(("127.0.0.1", 0))
        listener.settimeout(30)
        port = listener.getsockname()[1]
        machine.run("echo hello-host > /tmp/line")
        machine.run(f"nc -u -w 2 10.0.2.2 {port} < /tmp/line", seconds=60)
        data, _ = listener.recvfrom(100)
        assert data == b"hello-host\n"
    finally:
        listener.close()
