"""The wlan program on clones of the software radio: modes, channel and BSSID, the 2 GHz-only radio that
refuses 11a, bounds that the requests keep, and the statistics by counter name."""

import re


def test_clone_is_configured_by_name(lab):
    machine = lab.boot(kernel="TEST")
    created = machine.run("ifconfig wlsim0 create")
    assert re.search(r"wlsim0: address 02:5a:([0-9a-f]{2}:){3}00", created)
    machine.run("wlan wlsim0 mode adhoc-demo")
    machine.run("wlan wlsim0 channel 6")
    machine.run("wlan wlsim0 bssid 02:00:00:00:06:06")
    machine.run("wlan wlsim0 ssid demo")
    machine.run("ifconfig wlsim0 up")
    shown = machine.run("wlan wlsim0")
    assert "channel 6 bssid 02:00:00:00:06:06" in shown
    assert 'ssid "demo"' in shown
    # A name too long is refused, not cut to another network's.
    assert "at most 32" in machine.run(f"wlan wlsim0 ssid {'n' * 33} 2>&1", status=2)
    assert 'ssid "demo"' in machine.run("wlan wlsim0")

    # Bounds the requests keep, and what they leave alone.
    assert "EINVAL" in machine.run("wlan wlsim0 frag 100", status=1)
    assert "EINVAL" in machine.run("wlan wlsim0 channel 15", status=1)
    assert machine.run("wlan wlsim0 frag").strip() == "2346"
    machine.run("wlan wlsim0 rts 500")
    assert machine.run("wlan wlsim0 rts").strip() == "500"
    assert machine.run("wlan wlsim0 wi get 0xfc06").strip() == "len 2: 0x0001"

    # A radio with only the 2 GHz channels has no 11a, and a refused mode changes nothing.
    machine.run("sysctl debug.wlsim.only_2ghz=1")
    machine.run("ifconfig wlsim1 create")
    before = machine.run("wlan wlsim1")
    assert "EINVAL" in machine.run("wlan wlsim1 phy 11a", status=1)
    assert machine.run("wlan wlsim1") == before
    machine.run("wlan wlsim1 phy 11g")

    # The statistics by name: the clone heard nothing yet, so nothing but what it counted itself.
    machine.run("wlan wlsim0 stats zero")
    assert machine.run("wlan wlsim0 stats").strip() == ""
    machine.halt()
