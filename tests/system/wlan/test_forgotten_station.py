"""The guest access point ("zv", channel 11) and the guest's own station on wlsim1, with an injector on the
bridged air that speaks as the station: a reassociation request whose only rate the access point lacks, and
a disassociation. Either makes the access point let the station go without a word to it, and the station
still believes itself joined; its next data frame is answered with a deauthentication or disassociation,
and it associates again."""

import re

from scapy.layers.dot11 import Dot11Disas, Dot11Elt, Dot11ReassoReq

from wlan.air import CAP_ESS, ELEMENT_RATES, ELEMENT_SSID, BridgedAir, Injector, management, swapped

GUEST_LANCE = "08:00:2b:00:00:6b"
INJECTOR = "02:00:00:00:ef:01"
UNKNOWN_RATE = b"\x01"  # 0.5 Mb/s, in none of the access point's rate sets
REASON_LEAVING = 8


def forgetting_frames(station, bssid):
    refused = Dot11ReassoReq(cap=swapped(CAP_ESS), listen_interval=10, current_AP=bssid)
    refused = refused / Dot11Elt(ID=ELEMENT_SSID, info=b"zv") / Dot11Elt(ID=ELEMENT_RATES, info=UNKNOWN_RATE)
    return {"a refused reassociation": management(2, bssid, station, bssid, refused),
            "a disassociation": management(10, bssid, station, bssid, Dot11Disas(reason=REASON_LEAVING))}


def associated(machine):
    return re.findall(r"^([0-9a-f:]{17}) aid ", machine.run("wlan wlsim0 stations"), re.M)


def told_to_go(machine):
    """How often the station was deauthenticated or disassociated."""
    return sum(int(n) for n in re.findall(r"^rx_(?:deauth|disassoc)_recv (\d+)$",
                                          machine.run("wlan wlsim1 stats"), re.M))


def test_a_station_the_access_point_forgot_is_told_by_its_next_data_frame_and_joins_again(tmp_path):
    air = BridgedAir(tmp_path, peers=1)
    try:
        injector = Injector(air.hub.path, INJECTOR, 11).start()
        machine = air.boot(GUEST_LANCE)
        bssid = air.access_point(machine, "zv", 11)
        station = re.search(r"address (\S+)", machine.run("ifconfig wlsim1 create"))[1]
        machine.run("wlan wlsim1 ssid zv; ifconfig wlsim1 up; sleep 3")
        index = int(re.search(r"scopeid 0x([0-9a-f]+)", machine.run("ifconfig wlsim1"))[1], 16)
        for what, frame in forgetting_frames(station, bssid).items():
            assert associated(machine) == [station], what
            injector.inject_all([frame])
            machine.run("sleep 2")
            assert associated(machine) == [], f"the access point kept the station after {what}"
            assert f"bssid {bssid}" in machine.run("wlan wlsim1"), what
            told = told_to_go(machine)
            # The routers' group: nobody here answers, so only the station's own frame crosses the air.
            machine.run(f"ping6 -c 1 -I {index} ff02::2", status=None)
            machine.run("sleep 3")
            assert told_to_go(machine) > told, f"the station's frame after {what} was not answered"
            assert associated(machine) == [station], f"the station did not come back after {what}"
        air.finish(machine)
    finally:
        air.close()
