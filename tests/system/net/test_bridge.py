"""Bridges: their control requests on one machine, and learning, flooding and the spanning tree between
machines and scripted hosts on the hub, judged by the segments' captures through tshark."""

import re
import subprocess

from net.hub import Hub, Peer


def test_control_requests_and_address_cache(lab):
    machine = lab.boot(options=["--net", "builtin=none"])
    machine.guest("net/bridge_test")
