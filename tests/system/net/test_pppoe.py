"""PPPoE and synchronous PPP against a scripted access concentrator on the hub: discovery, LCP, CHAP and
PAP, IPCP with dynamic addresses, IPv6CP, and ping in both families, judged by the concentrator and by
tshark's PPPoE and PPP dissectors on the segment's capture."""

import hashlib
import re
import subprocess

import pytest

from net.hub import Hub, Peer
from net.pppoe_peer import CHAP, IPCP, LCP, PAP, Concentrator, mac_bytes, options

CLIENT_MAC = "08:00:2b:00:00:21"
MS = 1_000_000


def tshark(pcap, expression, *fields):
    words = ["tshark", "-r", str(pcap), "-Y", expression, "-T", "fields"]
    for field in fields or ("frame.number",):
        words += ["-e", field]
    lines = subprocess.run(words, check=True, capture_output=True, text=True).stdout.splitlines()
    return [line.split("\t") for line in lines]


# The secrets lie on the disk, so that only the kernel could put them on the console.
SECRETS = {"/etc/ppp/mine": "s3cret\n", "/etc/ppp/his": "acpass\n"}


def client_and_concentrator(lab, tmp_path, concentrator, files=None):
    pcap = tmp_path / "X.pcap"
    hub = Hub(tmp_path / "hub", members=2, pcaps={"X": pcap})
    concentrator.peer = Peer(hub.path, "X", concentrator.mac, respond=concentrator.respond).start()
    machine = lab.boot(lab.root_disk({**SECRETS, **(files or {})}), options=["--net", f"builtin=hub:{hub.path}#X,mac={CLIENT_MAC}"])
    machine.run("ifconfig le0 up && ifconfig pppoe0 create && pppoectl -e le0 pppoe0")
    return hub, machine, pcap


def concentrator_proved(lab, tmp_path, concentrator, *flags):
    """A client that has challenged the concentrator with CHAP, taken its answer and reached the network
    phase."""
    hub, machine, pcap = client_and_concentrator(lab, tmp_path, concentrator)
    try:
        machine.run("pppoectl pppoe0 hisauthproto=chap hisauthname=acbox hisauthsecret-file=/etc/ppp/his")
        machine.run(f"ifconfig pppoe0 inet 0.0.0.0 0.0.0.1 {' '.join(flags + ('up',))} && sleep 8")
        assert "phase network" in machine.run("pppoectl pppoe0")
    except BaseException:
        hub.close()
        raise
    return hub, machine, pcap


def status_after(lab, tmp_path, concentrator, *commands, files=None):
    """Runs the commands on a client of the concentrator and halts it: the machine (for its log), what
    pppoectl said of pppoe0 last, and the capture."""
    hub, machine, pcap = client_and_concentrator(lab, tmp_path, concentrator, files)
    try:
        for command in commands:
            machine.run(command)
        status = machine.run("pppoectl pppoe0")
        machine.halt()
    finally:
        hub.close()
    return machine, status, pcap


def sent_by_client(ac, protocol, code=None):
    return [entry for entry in ac.log if entry[0] == protocol and (code is None or entry[1] == code)]


def test_session_comes_up_with_chap_and_carries_both_families(lab, tmp_path):
    """PADI to PADS, LCP with MRU 1492 and a magic number, our CHAP response as MD5 over identifier, secret
    and challenge, IPCP turning 0.0.0.0 -> 0.0.0.1 into 10.0.0.2 -> 10.0.0.1 with the DNS servers asked for,
    IPv6CP, and ping over pppoe0 in both families; the status requests report it all."""
    ac = Concentrator(auth="chap", secret=b"s3cret", user=b"client")
    hub, machine, pcap = client_and_concentrator(lab, tmp_path, ac)
    try:
        machine.run("pppoectl pppoe0 myauthproto=chap myauthname=client myauthsecret-file=/etc/ppp/mine query-dns=3")
        machine.run("ifconfig pppoe0 inet 0.0.0.0 0.0.0.1 up")
        machine.run("sleep 8")
        status = machine.run("pppoectl pppoe0")
        assert "state session, session 0x1234" in status, status
        assert "phase network, ncp up" in status, status
        assert "lcp opened" in status and "ipcp opened" in status and "ipv6cp opened" in status, status
        assert "dns 10.0.0.53 10.0.0.54" in status, status
        assert "myauthproto chap myauthname \"client\"" in status, status
        assert "s3cret" not in status
        shown = machine.run("ifconfig pppoe0")
        assert re.search(r"inet 10\.0\.0\.2 -> 10\.0\.0\.1", shown), shown
        machine.run("ping -c 2 10.0.0.1")
        index = int(re.search(r"scopeid (0x[0-9a-f]+)", shown).group(1), 16)
        machine.run(f"ping6 -c 2 -I {index} fe80::ac")
        machine.run("ifconfig pppoe0 down && sleep 2")
        machine.halt()
    finally:
        hub.close()

    ident, value, name, expected = ac.chap_response
    assert value == expected == hashlib.md5(bytes([ident]) + b"s3cret" + bytes(range(16))).digest()
    assert name == b"client"
    assert ac.pings == {4: 2, 6: 2}
    codes = [row[0] for row in tshark(pcap, "pppoed", "pppoe.code")]
    assert codes[:4] == ["0x09", "0x07", "0x19", "0x65"], codes
    assert codes[-1] == "0xa7", codes  # PADT when the link went down
    ours = f"eth.src == {CLIENT_MAC}"
    requests = tshark(pcap, f"{ours} && lcp && ppp.code == 1", "lcp.opt.mru", "lcp.opt.magic_number")
    assert requests and requests[0][0] == "1492" and requests[0][1], requests
    responses = tshark(pcap, f"{ours} && chap.code == 2", "chap.name")
    assert responses and {row[0] for row in responses} == {"client"}, responses
    assert ["0.0.0.0"] in tshark(pcap, f"{ours} && ipcp && ppp.code == 1", "ipcp.opt.ip_address")
    assert ["10.0.0.2"] in tshark(pcap, f"{ours} && ipcp && ppp.code == 1", "ipcp.opt.ip_address")
    assert tshark(pcap, f"{ours} && ipv6cp && ppp.code == 1")
    assert len(tshark(pcap, f"pppoes && pppoe.session_id == 0x1234 && icmp")) == 4
    assert len(tshark(pcap, f"pppoes && pppoe.session_id == 0x1234 && icmpv6.type == 129")) == 2


def test_pap_in_both_roles_keeps_the_passwords_out_of_the_log(lab, tmp_path):
    """Each side proves itself with PAP; with the debug flag the kernel's messages name the peers but hold
    no byte of either password. A wrong password from the concentrator is answered "Failed...", counts a
    failure and closes LCP."""
    ac = Concentrator(auth="pap", we_prove="pap", our_secret=b"acpass")
    hub, machine, pcap = client_and_concentrator(lab, tmp_path, ac)
    try:
        machine.run("pppoectl pppoe0 myauthproto=pap myauthname=client myauthsecret-file=/etc/ppp/mine "
                    "hisauthproto=pap hisauthname=acbox hisauthsecret-file=/etc/ppp/his")
        machine.run("ifconfig pppoe0 inet 0.0.0.0 0.0.0.1 debug up && sleep 8")
        assert "phase network, ncp up" in machine.run("pppoectl pppoe0")
        machine.run("ping -c 1 10.0.0.1")
        assert ac.pap_request == (b"client", b"s3cret")
        assert (PAP, 2) in [(p, c) for p, c, _, d in ac.log if d == b"\x08Welcome!"]

        ac.our_secret = b"wrong!"
        machine.run("ifconfig pppoe0 down && sleep 3 && ifconfig pppoe0 up && sleep 8")
        assert "authentication failures 1 of 5" in machine.run("pppoectl pppoe0")
        naks = [i for i, (p, c, _, d) in enumerate(ac.log) if p == PAP and c == 3]
        assert naks and ac.log[naks[-1]][3] == b"\x09Failed...", ac.log[-10:]
        assert any(p == LCP and c == 5 for p, c, _, _ in ac.log[naks[-1]:]), "LCP was not closed"
        messages = machine.run("dmesg")
        machine.halt()
    finally:
        hub.close()
    assert "pap input" in messages and "acbox" in messages, messages[-3000:]
    for password in (b"s3cret", b"acpass", b"wrong!"):
        for form in (password.decode(), "-".join(f"{b:02x}" for b in password)[3:]):
            assert form not in messages and form not in machine.log, form
    assert tshark(pcap, "pap", "pap.code")


def test_answers_to_no_request_of_ours_are_ignored(lab, tmp_path):
    """We only authenticate the concentrator with PAP and prove ourselves by nothing, so a PAP Ack is an
    answer to nothing, and so is a CHAP Success (after a challenge that our name and secret could answer):
    in the second session (which starts 15 s late, after the failure) neither may wipe the failure that the
    first session's wrong password counted."""
    ac = Concentrator(we_prove="pap", our_secret=b"wrong!")
    own_turn = ac.after_lcp

    def after_lcp():
        sent = own_turn()
        if len([code for code, _ in ac.discovery if code == 0x19]) >= 2:
            sent[:0] = [ac.control(PAP, 2, 0, b"\x00"),  # the identifier of a request never sent
                        ac.control(CHAP, 1, 0x66, bytes([16]) + bytes(range(16)) + b"zac"),
                        ac.control(CHAP, 3, 0x66, b"Welcome!")]
        return sent

    ac.after_lcp = after_lcp
    machine, status, _ = status_after(lab, tmp_path, ac, "pppoectl pppoe0 hisauthproto=pap hisauthname=acbox "
                                      "hisauthsecret-file=/etc/ppp/his myauthname=client myauthsecret-file=/etc/ppp/mine",
                                      "ifconfig pppoe0 inet 0.0.0.0 0.0.0.1 up && sleep 8",
                                      "ifconfig pppoe0 down && sleep 3 && ifconfig pppoe0 up && sleep 25")
    assert len([code for code, _ in ac.discovery if code == 0x19]) == 2
    assert len(sent_by_client(ac, PAP, 3)) == 2  # each wrong password refused
    assert sent_by_client(ac, CHAP) == []
    assert "authentication failures 2 of 5" in status, status


@pytest.mark.parametrize("protocol, name, secret", [("pap", b"u" * 100, b"s" * 100), ("chap", b"u" * 170, b"s3cret")],
                         ids=["pap", "chap"])
def test_long_credentials_go_out_whole(lab, tmp_path, protocol, name, secret):
    """A PAP request of 206 bytes and a CHAP response of 191 are longer than other control packets may be:
    they go out whole, and the concentrator lets the link up."""
    ac = Concentrator(auth=protocol, user=name, secret=secret)
    files = {"/etc/ppp/long": secret.decode() + "\n",
             "/etc/ppp/setup": f"pppoectl pppoe0 myauthproto={protocol} myauthname={name.decode()} "
                               "myauthsecret-file=/etc/ppp/long\n"}
    _, status, _ = status_after(lab, tmp_path, ac, "sh /etc/ppp/setup",
                                "ifconfig pppoe0 inet 0.0.0.0 0.0.0.1 up && sleep 8", files=files)
    if protocol == "pap":
        assert ac.pap_request == (name, secret)
    else:
        ident, value, sent_name, expected = ac.chap_response
        assert value == expected and sent_name == name
    assert "phase network, ncp up" in status, status


def test_chap_in_both_directions_reaches_the_network_phase(lab, tmp_path):
    """Each side challenges the other with CHAP, the concentrator first and again while ours is answered: our
    responses keep the identifier of its challenge, each of our Success messages the identifier of the
    response it answers, and the link reaches the network phase and carries a ping."""
    ac = Concentrator(auth="chap", secret=b"s3cret", user=b"client", we_prove="chap")
    _, status, pcap = status_after(lab, tmp_path, ac, "pppoectl pppoe0 myauthproto=chap myauthname=client "
                                   "myauthsecret-file=/etc/ppp/mine hisauthproto=chap hisauthname=acbox "
                                   "hisauthsecret-file=/etc/ppp/his",
                                   "ifconfig pppoe0 inet 0.0.0.0 0.0.0.1 up && sleep 8", "ping -c 1 10.0.0.1")
    assert "phase network, ncp up" in status, status
    theirs = [ident for protocol, code, ident, _ in ac.log if protocol == CHAP and code == 2]
    assert theirs and set(theirs) == {ac.chap_id}, (theirs, ac.chap_id)
    responses = tshark(pcap, f"eth.src == {ac.mac} && chap.code == 2", "chap.identifier")
    successes = client_frames(pcap, "chap.code == 3", "chap.identifier")
    assert successes and all(row in responses for row in successes), (successes, responses)
    assert "authentication failures 0 of 5" in status, status


def test_a_success_behind_a_terminate_request_opens_no_network_protocol(lab, tmp_path):
    """The concentrator answers our first CHAP response with a Terminate-Request and only then the Success:
    the link is going down, so the Success must not put it in the network phase. Our IPCP and IPv6CP wait
    for the next session's authentication before they send anything, and that session carries a ping."""
    from net.pppoe_peer import IPV6CP, TERM_ACK, TERM_REQ

    ac = Concentrator(auth="chap", secret=b"s3cret", user=b"client")
    plain, tricked = ac._chap, []

    def chap(code, ident, data):
        sent = plain(code, ident, data)
        if code == 2 and ac.authenticated and not tricked:
            tricked.append(ident)
            ac.challenge, ac.ncps_started, ac.authenticated = None, set(), False
            return [ac.control(LCP, TERM_REQ, ac.next_id())] + sent
        return sent

    ac._chap = chap
    _, status, _ = status_after(lab, tmp_path, ac,
                                "pppoectl pppoe0 myauthproto=chap myauthname=client myauthsecret-file=/etc/ppp/mine",
                                "ifconfig pppoe0 inet 0.0.0.0 0.0.0.1 up && sleep 30", "ping -c 1 10.0.0.1")
    assert "phase network, ncp up" in status, status
    assert tricked
    kinds = [(protocol, code) for protocol, code, _, _ in ac.log]
    ended = kinds.index((LCP, TERM_ACK))
    later = kinds[ended:]
    ncp = next(i for i, (protocol, _) in enumerate(later) if protocol in (IPCP, IPV6CP))
    response = later.index((CHAP, 2))
    assert response < ncp, later[: ncp + 1]


def test_a_peer_that_ignores_our_challenge_never_reaches_the_network_phase(lab, tmp_path):
    """The concentrator accepts our PAP request but never answers our CHAP challenge: its IPCP requests are
    not accepted, the challenge times out as a failure, and the link starts again."""
    ac = Concentrator(auth="pap", we_prove="chap", answer_challenge=False, push_ncp=True)
    hub, machine, pcap = client_and_concentrator(lab, tmp_path, ac)
    try:
        machine.run("pppoectl pppoe0 myauthproto=pap myauthname=client myauthsecret-file=/etc/ppp/mine "
                    "hisauthproto=chap hisauthname=acbox hisauthsecret-file=/etc/ppp/his")
        machine.run("ifconfig pppoe0 inet 0.0.0.0 0.0.0.1 up && sleep 6")
        status = machine.run("pppoectl pppoe0")
        assert "phase authenticate" in status and "ipcp closed" in status, status
        machine.run("sleep 10")
        status = machine.run("pppoectl pppoe0")
        assert "authentication failures 1 of 5" in status, status
        machine.halt()
    finally:
        hub.close()
    assert ac.pap_request == (b"client", b"s3cret")
    assert sent_by_client(ac, IPCP) == []
    assert len(sent_by_client(ac, CHAP, 1)) >= 10
    assert any(p == LCP and c == 5 for p, c, _, _ in ac.log), "LCP was not closed"
    assert len([code for code, _ in ac.discovery if code == 0x19]) >= 1


def test_five_refusals_stop_the_link(lab, tmp_path):
    """The concentrator refuses our PAP password once a session and then stays silent: each session ends
    as a failure, and the fifth stops the link for good."""
    ac = Concentrator(auth="pap", secret=b"other", nak_once=True)
    hub, machine, pcap = client_and_concentrator(lab, tmp_path, ac)
    try:
        machine.run("pppoectl pppoe0 myauthproto=pap myauthname=client myauthsecret-file=/etc/ppp/mine")
        machine.run("ifconfig pppoe0 inet 0.0.0.0 0.0.0.1 up")
        machine.expect(re.compile(r"authentication failed 5 times, not retrying again"), seconds=600)
        machine.run("sleep 120", seconds=300)
        status = machine.run("pppoectl pppoe0")
        flags = machine.run("ifconfig pppoe0")
        machine.halt()
    finally:
        hub.close()
    assert "authentication failures 5 of 5" in status, status
    assert "UP" not in flags.split(">")[0], flags
    assert len([code for code, _ in ac.discovery if code == 0x19]) == 5
    assert len([entry for entry in sent_by_client(ac, PAP, 1)]) >= 5 * 10


def client_frames(pcap, expression, *fields):
    return tshark(pcap, f"eth.src == {CLIENT_MAC} && {expression}", *fields)


def test_discovery_timers_with_and_without_dial_on_demand(lab, tmp_path):
    """No concentrator answers. With link flag 1 PADIs leave 0, 5, 10 and 20 s after the first packet and
    the attempt ends at 35 s; without it a fifth PADI leaves at 35 s and then one every 60 s."""
    ac = Concentrator(answer_padi=False)
    hub, machine, pcap = client_and_concentrator(lab, tmp_path, ac)
    try:
        machine.run("ifconfig pppoe0 inet 10.0.0.2 10.0.0.1 debug link1 up")
        machine.run("ping -c 1 10.0.0.1", status=None)
        machine.expect(re.compile(r"pppoe0: could not establish connection"), seconds=120)
        machine.run("sleep 30")
        assert "state initial" in machine.run("pppoectl pppoe0")
        machine.run("ifconfig pppoe0 down && ifconfig pppoe0 -link1 up && sleep 170", seconds=400)
        machine.halt()
    finally:
        hub.close()
    times = [float(row[0]) for row in client_frames(pcap, "pppoed && pppoe.code == 0x09", "frame.time_relative")]
    assert len(times) == 4 + 7, times
    first = [round(t - times[0], 1) for t in times[:4]]
    assert first == [0.0, 5.0, 10.0, 20.0], first
    second = [round(t - times[4], 1) for t in times[4:]]
    assert second == [0.0, 5.0, 10.0, 20.0, 35.0, 95.0, 155.0], second


def test_a_pads_with_session_0_is_a_refusal(lab, tmp_path):
    """RFC 2516: a concentrator that will not serve the PADR answers with session 0 (and an error tag).
    That is no session: the client asks again instead of bringing PPP up on session 0."""
    ac = Concentrator(session=0)
    machine, status, _ = status_after(lab, tmp_path, ac, "ifconfig pppoe0 inet 10.0.0.2 10.0.0.1 debug up && sleep 8")
    assert "state session" not in status and "connected" not in machine.log, status
    assert not sent_by_client(ac, LCP)
    assert len([code for code, _ in ac.discovery if code == 0x19]) >= 2  # the PADR sent again


def test_a_pads_for_a_padr_never_sent_is_ignored(lab, tmp_path):
    """Before any PADO the client's destination is the broadcast address. A PADS with our Host-Uniq that
    claims to come from there answers no PADR: taking it would open a session whose frames go to every
    station on the segment."""
    from net.pppoe_peer import PADI, PADS, TAG_HUNIQUE, tags

    ac = Concentrator(answer_padi=False)
    answer = ac.respond

    def respond(arrival, frame):
        sent = answer(arrival, frame)
        if ac.discovery and ac.discovery[-1][0] == PADI and len(ac.discovery) == 1:
            hunique = dict(ac.discovery[-1][1])[TAG_HUNIQUE]
            pads = bytearray(ac.discovery_frame(PADS, 0x4321, tags((TAG_HUNIQUE, hunique))))
            pads[6:12] = b"\xff" * 6
            sent.append(bytes(pads))
        return sent

    ac.respond = respond
    machine, status, _ = status_after(lab, tmp_path, ac, "ifconfig pppoe0 inet 10.0.0.2 10.0.0.1 debug up && sleep 3")
    assert "state PADI sent" in status and "connected" not in machine.log, status
    assert not sent_by_client(ac, LCP)


def test_echo_replies_without_a_magic_number_keep_the_link(lab, tmp_path):
    """The concentrator rejects our magic number and asks for none of its own, so each end's echoes carry
    0 (RFC 1661). With max-noreceive 0 only the echoes keep the link: the concentrator's replies prove it
    alive, and the link stays up well past three keepalive rounds."""
    from net.pppoe_peer import CONF_REQ, ECHO_REQ, option_bytes

    ac = Concentrator()
    ac.reject_lcp = {5}
    ac.magic = 0
    ac.lcp_request = lambda: ac.control(LCP, CONF_REQ, ac.next_id(), option_bytes([(1, (1492).to_bytes(2, "big"))]))
    machine, status, _ = status_after(lab, tmp_path, ac, "pppoectl pppoe0 max-noreceive=0",
                                      "ifconfig pppoe0 inet 10.0.0.2 10.0.0.1 up && sleep 70")
    echoes = sent_by_client(ac, LCP, ECHO_REQ)
    assert len(echoes) >= 5 and all(data[:4] == bytes(4) for _, _, _, data in echoes), echoes
    assert "keepalive timed out" not in machine.log
    assert "phase network" in status, status
    assert len([code for code, _ in ac.discovery if code == 0x19]) == 1  # never dialled again


def test_a_named_concentrator_is_the_only_one_taken(lab, tmp_path):
    """With a concentrator named, a PADO from another one (here the first to answer) is passed over and
    the named one's is taken, cookie and all."""
    from net.pppoe_peer import TAG_ACNAME, TAG_COOKIE, tags

    ac = Concentrator(name=b"zac")
    ac.pados = [[lambda echoed: tags((TAG_ACNAME, b"rogue"), (TAG_COOKIE, b"rogue-cookie"), *echoed),
                 lambda echoed: tags((TAG_ACNAME, b"za"), (TAG_COOKIE, b"short-cookie"), *echoed),
                 lambda echoed: tags((TAG_ACNAME, b"zac"), (TAG_COOKIE, b"cookie-1"), *echoed)]]
    machine, status, _ = status_after(lab, tmp_path, ac, "pppoectl -a zac pppoe0",
                                      "ifconfig pppoe0 inet 10.0.0.2 10.0.0.1 up && sleep 5")
    padrs = [dict(found) for code, found in ac.discovery if code == 0x19]
    assert padrs and padrs[0].get(TAG_COOKIE) == b"cookie-1", padrs
    assert "state session" in status, status


def test_keepalive_idle_timeout_and_padt(lab, tmp_path):
    """A concentrator that stops answering echoes is given up after three unanswered ones and the link is
    dialled again; a PADT from it ends the session, a PADT from another station does not; an idle link
    closes after its idle timeout."""
    ac = Concentrator(auth="chap")
    stranger = "02:00:00:00:00:99"
    forged_padt = lambda c: c.discovery_frame(0xA7, c.session, b"")[:6] + mac_bytes(stranger) + \
        c.discovery_frame(0xA7, c.session, b"")[12:]
    ac.on_ping = [[forged_padt], [lambda c: c.discovery_frame(0xA7, c.session, b"")]]
    hub, machine, pcap = client_and_concentrator(lab, tmp_path, ac)
    try:
        machine.run("pppoectl pppoe0 myauthproto=chap myauthname=client myauthsecret-file=/etc/ppp/mine")
        machine.run("ifconfig pppoe0 inet 0.0.0.0 0.0.0.1 debug up && sleep 8")
        machine.run("ping -c 1 10.0.0.1 && sleep 2")  # the forged PADT
        assert "state session" in machine.run("pppoectl pppoe0")
        machine.run("ping -c 1 10.0.0.1; sleep 1")  # the concentrator's own, before the echo reply
        assert "session 0x1234 terminated, received PADT" in machine.log
        machine.run("sleep 12")
        assert "state session" in machine.run("pppoectl pppoe0"), "no reconnection after the PADT"

        ac.answer_echo = False
        machine.expect(re.compile(r"pppoe0: LCP keepalive timed out, going to restart the connection"), seconds=200)
        machine.run("sleep 15")
        assert "phase network" in machine.run("pppoectl pppoe0"), "not dialled again"
        ac.answer_echo = True
        padrs = len([code for code, _ in ac.discovery if code == 0x19])

        machine.run("pppoectl pppoe0 idle-timeout=60 && ping -c 1 10.0.0.1")
        start = len(ac.log)
        machine.run("sleep 50")
        assert not any(p == LCP and c == 5 for p, c, _, _ in ac.log[start:])
        machine.run("sleep 30")
        assert any(p == LCP and c == 5 for p, c, _, _ in ac.log[start:]), "the idle link was not closed"
        machine.halt()
    finally:
        hub.close()
    assert padrs >= 3  # the first session, the one after the PADT and the one after the keepalive
    echoes = client_frames(pcap, "lcp && ppp.code == 9", "frame.time_relative")
    assert len(echoes) >= 3


def test_hostile_lcp_requests(lab, tmp_path):
    """Configure-Requests meant to hurt: sixty PAP options while we use CHAP are nak'ed with 5-byte CHAP
    options that fit the reply; MRU 0 and 64 are nak'ed with 128; our own magic number is nak'ed, then
    rejected from the tenth disagreement on, and the sixteenth restarts LCP; an option running past the end
    restarts it too; code 12 is answered with a Code-Reject of the whole packet."""
    from net.pppoe_peer import CODE_REJ, option_bytes

    def own_magic(ac):
        return option_bytes([(5, ac.client_magic)])

    ac = Concentrator(auth="chap")
    ac.lcp_script = [option_bytes([(3, b"\xc0\x23")] * 60), option_bytes([(1, b"\x00\x00")]),
                     option_bytes([(1, b"\x00\x40")])] + [own_magic] * 16
    hub, machine, pcap = client_and_concentrator(lab, tmp_path, ac)
    try:
        machine.run("pppoectl pppoe0 myauthproto=chap myauthname=client myauthsecret-file=/etc/ppp/mine")
        machine.run("ifconfig pppoe0 inet 0.0.0.0 0.0.0.1 up && sleep 10")
        answers = list(ac.script_answers)
        restarts = len([code for code, _ in ac.discovery if code == 0x19])
        # Once the link is up: a packet of code 12, a short Protocol-Reject, then an option that runs past
        # the end of a request.
        ac.on_ping = [[lambda c: c.control(LCP, 12, 0x77, b"\x01\x02\x03"),
                       lambda c: c.control(LCP, 8, 0x78, b"\x00"),
                       lambda c: c.control(LCP, 1, 0x79, b"\x01\x0a\x05\xdc")]]
        machine.run("sleep 30 && ping -c 1 10.0.0.1 && sleep 3")
        assert "mtu 1492" in machine.run("ifconfig pppoe0")
        machine.halt()
    finally:
        hub.close()
    codes = [code for code, _ in answers]
    assert codes[:3] == [3, 3, 3], codes
    chap_naks = [answers[0][1][i : i + 5] for i in range(0, len(answers[0][1]), 5)]
    assert chap_naks and all(option == b"\x03\x05\xc2\x23\x05" for option in chap_naks), answers[0]
    assert len(answers[0][1]) == 35 * 5  # as many whole options as a reply carries
    assert answers[1][1] == answers[2][1] == b"\x01\x04\x00\x80"
    assert codes[3:19] == [3] * 6 + [4] * 10, codes
    complement = bytes(b ^ 0xFF for b in ac.client_magic)
    assert all(data == b"\x05\x06" + complement for _, data in answers[3:19])
    assert restarts >= 2, "sixteen looped magic numbers did not restart LCP"
    code_rejects = [entry for entry in sent_by_client(ac, LCP, CODE_REJ) if entry[3][:2] == b"\x0c\x77"]
    assert code_rejects and code_rejects[0][3] == b"\x0c\x77\x00\x07\x01\x02\x03"
    terminated = [i for i, (p, c, _, _) in enumerate(ac.log) if p == LCP and c == 5]
    assert terminated and terminated[-1] > ac.log.index(code_rejects[0]), "the malformed option kept the link"


def test_hostile_discovery_and_session_frames(lab, tmp_path):
    """PADOs with a tag running past the end, an error tag or a Host-Uniq of 7 bytes are ignored, one whose
    cookie would make the PADR too long sends us back to PADI, and the next PADI's answer is taken; a session
    frame whose payload length exceeds its data is dropped, and so is one with our session's number from
    another station; with net.pppoe.term_unknown frames of unknown sessions are answered by one PADT a
    second."""
    from net.pppoe_peer import TAG_ACNAME, TAG_COOKIE, TAG_HUNIQUE, tags

    def hunique(echoed):
        return next(value for kind, value in echoed if kind == TAG_HUNIQUE)

    ac = Concentrator()
    # The last one's cookie, with our 1,024-byte service name, makes a PADR beyond 2,048 bytes.
    ac.pados = [[lambda echoed: tags((TAG_ACNAME, b"x"), *echoed) + b"\x01\x04\x00\x20ab",
                 lambda echoed: tags((0x0203, b"err"), *echoed),
                 lambda echoed: tags((TAG_HUNIQUE, hunique(echoed)[:7])),
                 lambda echoed: tags((TAG_COOKIE, bytes(1000)), (TAG_HUNIQUE, hunique(echoed)))]]

    def echo(c, ident, claimed=None, sender=None):
        frame = bytearray(c.control(LCP, 9, ident, b"\x00\x00\x00\x00data"))
        if claimed is not None:
            frame[18:20] = claimed.to_bytes(2, "big")
        if sender is not None:
            frame[6:12] = mac_bytes(sender)
        return bytes(frame)

    def unknown_session(c):
        frame = bytearray(c.control(LCP, 9, 0x55, b"\x00\x00\x00\x00"))
        frame[16:18] = b"\x09\x99"
        return bytes(frame)

    ac.on_ping = [[lambda c: echo(c, 0x41, claimed=200), lambda c: echo(c, 0x43, sender="02:00:00:00:00:bd"),
                   lambda c: echo(c, 0x42)],
                  [unknown_session, unknown_session]]
    hub, machine, pcap = client_and_concentrator(lab, tmp_path, ac,
                                                 {"/etc/ppp/service": f"pppoectl -s {'s' * 1024} pppoe0\n"})
    try:
        before = machine.run("sysctl kern.mbuf.stats")
        machine.run("sh /etc/ppp/service && ifconfig pppoe0 inet 0.0.0.0 0.0.0.1 debug up && sleep 12")
        assert "pppoe0: PADO is too large, drop it" in machine.log
        assert "phase network" in machine.run("pppoectl pppoe0")
        machine.run("ping -c 1 10.0.0.1 && sleep 1")
        machine.run("sysctl -w net.pppoe.term_unknown=1 && ping -c 1 10.0.0.1 && sleep 2")
        machine.run("ifconfig pppoe0 down && sleep 3 && ifconfig pppoe0 destroy && sleep 2")
        after = machine.run("sysctl kern.mbuf.stats")
        machine.halt()
    finally:
        hub.close()
    codes = [code for code, _ in ac.discovery]
    assert codes[:3] == [0x09, 0x09, 0x19], codes
    replies = [ident for protocol, code, ident, _ in ac.log if protocol == LCP and code == 10]
    assert 0x42 in replies and 0x41 not in replies and 0x43 not in replies, replies
    padts = client_frames(pcap, "pppoed && pppoe.code == 0xa7", "pppoe.session_id")
    assert padts == [["0x0999"], ["0x1234"]], padts  # one for the unknown session, one when we went down
    assert before == after, (before, after)


@pytest.mark.long
def test_chap_as_authenticator_challenges_again(lab, tmp_path):
    """We challenge the concentrator with CHAP: its MD5 response over identifier, its secret and our 16-byte
    challenge is accepted with "Welcome!", and 300 to 810 s later it is challenged again, with a new value,
    and reconfirmed."""
    ac = Concentrator(we_prove="chap", our_name=b"acbox", our_secret=b"acpass")
    hub, machine, pcap = concentrator_proved(lab, tmp_path, ac)
    try:
        machine.expect(re.compile(r"chap reconfirmed"), seconds=900)
        machine.run("ping -c 1 10.0.0.1")
        machine.halt()
    finally:
        hub.close()
    challenges = client_frames(pcap, "chap.code == 1", "frame.time_relative", "chap.identifier", "chap.value")
    assert len(challenges) == 2, challenges
    assert 300 <= float(challenges[1][0]) - float(challenges[0][0]) <= 811, challenges
    assert challenges[0][2] != challenges[1][2]
    successes = client_frames(pcap, "chap.code == 3", "chap.identifier", "chap.message")
    assert [row[0] for row in successes] == [row[1] for row in challenges], (successes, challenges)
    assert all(row[1] == "Welcome!" for row in successes), successes


@pytest.mark.long
def test_a_rechallenge_left_unanswered_ends_the_link(lab, tmp_path):
    """The concentrator proves itself once and then answers no challenge: 300 to 810 s later the
    re-challenge goes unanswered, which is an authentication failure, and the link is closed instead of
    carrying on with a peer that no longer proves itself."""
    ac = Concentrator(we_prove="chap", our_name=b"acbox", our_secret=b"acpass")
    hub, machine, pcap = concentrator_proved(lab, tmp_path, ac)
    try:
        ac.answer_challenge = False
        quiet_from = len(ac.log)
        machine.run("sleep 830", seconds=1200)
        status = machine.run("pppoectl pppoe0")
        machine.halt()
    finally:
        hub.close()
    later = ac.log[quiet_from:]
    assert len([1 for p, c, _, _ in later if p == CHAP and c == 1]) >= 10, later  # the re-challenge, retried
    assert any(p == LCP and c == 5 for p, c, _, _ in later), "the link outlived the unanswered re-challenge"
    assert "authentication failures 0 of 5" not in status, status


class Replaying(Concentrator):
    """Keeps its first answer to a challenge of ours and, once `replay` is set, sends that frame again every
    0.5 ms for 300 ms after each LCP request of the client, across the moment LCP opens."""

    answer = replay = None

    def _chap(self, code, ident, data):
        sent = super()._chap(code, ident, data)
        if code == 1 and sent and self.answer is None:
            self.answer = sent[0]
        return sent

    def _lcp(self, code, ident, data):
        sent = super()._lcp(code, ident, data)
        if code == 1 and self.replay and self.peer:
            self.peer.send_all([(self.now + n * MS // 2, self.replay) for n in range(1, 600)])
        return sent


def test_an_answer_to_an_earlier_sessions_challenge_proves_nothing(lab, tmp_path):
    """The concentrator proves itself to us with CHAP; in the next session it leaves our new challenge
    unanswered and sends its answer to the old one again and again as LCP opens (the debug flag's messages
    make the moment last a while): that answer is not taken, no Success goes out for it, and the link does
    not reach the network phase."""
    ac = Replaying(we_prove="chap")
    hub, machine, pcap = concentrator_proved(lab, tmp_path, ac, "debug")
    try:
        assert ac.answer
        ac.answer_challenge, ac.replay = False, ac.answer
        machine.run("ifconfig pppoe0 down && sleep 3 && ifconfig pppoe0 up && sleep 6")
        status = machine.run("pppoectl pppoe0")
        machine.halt()
    finally:
        hub.close()
    assert len([code for code, _ in ac.discovery if code == 0x19]) >= 2, "no second session"
    assert len(sent_by_client(ac, CHAP, 1)) >= 2
    assert len(sent_by_client(ac, CHAP, 3)) == 1, "a Success answered the replayed response"
    assert "phase network" not in status, status
    assert "no challenge outstanding" in machine.log, "no replay arrived while LCP opened"


def test_ncps_settle_identifiers_and_reject_a_repeated_option(lab, tmp_path):
    """IPv6CP requests naming our own identifier, or none, are nak'ed with one made from ours with the
    universal/local bit cleared; a second identifier option in one request is rejected alone, and so is a
    second address option in an IPCP request; a fitting one is acknowledged and both identifiers are
    reported."""
    from net.pppoe_peer import CONF_REJ, CONF_REQ, IPV6CP, option_bytes

    ac = Concentrator()
    ours = bytes.fromhex("02000000000000ac")
    ac.ipv6cp_script = [lambda c: option_bytes([(1, c.client_ifid)]), option_bytes([(1, bytes(8))]),
                        option_bytes([(1, ours), (1, bytes.fromhex("0200000000000001"))])]
    own_request, own_ipcp = ac.ncp_request, ac._ipcp
    address, other = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 9])

    def ncp_request(protocol):
        sent = own_request(protocol)
        if protocol == IPCP and sent:
            return [ac.control(IPCP, CONF_REQ, ac.next_id(), option_bytes([(3, address), (3, other)]))]
        return sent

    def ipcp(code, ident, data):
        if code == CONF_REJ:
            return [ac.control(IPCP, CONF_REQ, ac.next_id(), option_bytes([(3, address)]))]
        return own_ipcp(code, ident, data)

    ac.ncp_request, ac._ipcp = ncp_request, ipcp
    _, status, pcap = status_after(lab, tmp_path, ac, "ifconfig pppoe0 inet 0.0.0.0 0.0.0.1 up && sleep 10")
    assert "ipv6cp opened" in status and "peer ifid 0200:0000:0000:00ac" in status, status
    (code1, nak1), (code2, nak2), (code3, rejected) = ac.ipv6cp_answers
    assert code1 == code2 == 3 and code3 == 4, ac.ipv6cp_answers
    mine = ac.client_ifid
    for nak in (nak1, nak2):
        assert nak[:2] == b"\x01\x0a" and len(nak) == 10, nak
        suggestion = nak[2:]
        assert suggestion != mine and suggestion[0] == mine[0] & ~0x02 and suggestion[1:6] == mine[1:6]
    assert rejected == b"\x01\x0a" + bytes.fromhex("0200000000000001"), rejected
    assert client_frames(pcap, "ipv6cp && ppp.code == 3", "ipv6cp.opt.interface_identifier")
    answers = [(code, data) for protocol, code, _, data in ac.log if protocol == IPCP and code in (2, 3, 4)]
    assert answers[0] == (CONF_REJ, b"\x03\x06" + other), answers
    assert "ipcp opened" in status, status


def test_rejected_options_a_disabled_ncp_and_the_peers_choice_of_protocol(lab, tmp_path):
    """The concentrator rejects our MRU, so that we ask again without it and log the default; with IPCP
    disabled its IPCP request is answered by a Protocol-Reject; with passiveauthproto we take the CHAP it
    asks for although PAP is configured."""
    from net.pppoe_peer import PROTO_REJ

    ac = Concentrator(auth="chap", push_ncp=True)
    ac.reject_lcp = {1}
    machine, status, _ = status_after(
        lab, tmp_path, ac,
        "pppoectl pppoe0 myauthproto=pap passiveauthproto myauthname=client myauthsecret-file=/etc/ppp/mine "
        "ncp=ipv6cp", "ifconfig pppoe0 inet 0.0.0.0 0.0.0.1 up && sleep 10")
    assert "pppoe0: peer rejected our MRU of 1492 bytes. Defaulting to 1500 bytes" in machine.log
    assert "pppoe0: reject IPCP packet because IPCP is disabled" in machine.log
    assert "ipv6cp opened" in status and "ipcp closed" in status and "myauthproto chap" in status, status
    requests = [dict(options(data)) for protocol, code, _, data in ac.log if protocol == LCP and code == 1]
    assert 1 in requests[0] and 1 not in requests[-1], requests
    rejects = sent_by_client(ac, LCP, PROTO_REJ)
    assert rejects and rejects[0][3][:2] == b"\x80\x21", rejects
    assert ac.chap_response[1] == ac.chap_response[3]
