"""PPPoE and synchronous PPP under attack: a scripted access concentrator brings a session up with CHAP or
PAP, IPCP and IPv6CP, then sends batches of control packets of every protocol that are more or less wrong
(unknown codes, options that run past their packet, lengths that lie, answers to nothing), damaged PPPoE
headers and discovery frames, while it goes on answering the client's renegotiation. After every batch the
shell must answer and the mbufs and pools be back to their level; at the end the session must come up
again and carry a ping."""

import struct

from campaign import campaign
from campaigns.network import send_hostile_batches
from net.hub import Hub, Peer
from net.pppoe_peer import CHAP, IPCP, IPV4, IPV6, IPV6CP, LCP, PAP, PADO, PADS, PADT, TAG_ACNAME, \
    TAG_COOKIE, TAG_HUNIQUE, TAG_RELAY, Concentrator, tags

CLIENT_MAC = "08:00:2b:00:00:21"
SECRETS = {"/etc/ppp/mine": "s3cret\n", "/etc/ppp/his": "acpass\n"}
CONTROL = [LCP, IPCP, IPV6CP]


def hostile_frames_of(ac):
    """The hostile frames of the concentrator `ac`: a function of the dice."""

    def random_bytes(dice, count):
        return bytes(dice.randrange(256) for _ in range(count))

    def options(dice):
        out = b""
        for _ in range(dice.randrange(12)):
            kind = dice.choice([dice.randrange(1, 30), dice.randrange(256), 129, 130, 131, 132, 3, 5])
            value = random_bytes(dice, dice.choice([0, 1, 2, 4, 6, 8, dice.randrange(40)]))
            length = len(value) + 2
            if dice.randrange(10) == 0:
                length = dice.choice([0, 1, 2, 255, length + 1, dice.randrange(256)])
            out += bytes([kind, length & 0xFF]) + value
        return out

    def control_body(dice, code, ident, data):
        length = len(data) + 4
        if dice.randrange(8) == 0:
            length = dice.choice([0, 3, 4, 5, length - 1, length + 1, 1500, 65535])
        return struct.pack(">BBH", code, ident, length & 0xFFFF) + data

    def ident(dice):
        return dice.choice([ac.ident, (ac.ident + 1) & 0xFF, dice.randrange(256), 0])

    def auth_data(dice, protocol, code):
        if protocol == PAP and code == 1:
            name, secret = random_bytes(dice, dice.randrange(20)), random_bytes(dice, dice.randrange(20))
            data = bytes([len(name)]) + name + bytes([len(secret)]) + secret
        elif protocol == CHAP and code in (1, 2):
            value = random_bytes(dice, dice.choice([0, 1, 16, 17, dice.randrange(256)]))
            data = bytes([len(value)]) + value + random_bytes(dice, dice.randrange(20))
        else:
            data = random_bytes(dice, dice.randrange(20))
        if data and dice.randrange(4) == 0:
            data = data[: dice.randrange(len(data))]
        if data and dice.randrange(6) == 0:
            data = bytes([dice.randrange(256)]) + data[1:]
        return data

    def session_frame(dice):
        protocol = dice.choice(CONTROL * 3 + [PAP, CHAP, PAP, CHAP, IPV4, IPV6, 0x80FD, 0x00FD, 0xC025,
                                              dice.randrange(65536)])
        if protocol in CONTROL:
            code = dice.choice([1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, dice.randrange(256)])
            if code in (1, 2, 3, 4):
                data = options(dice)
            elif code == 8:
                data = struct.pack(">H", dice.choice([IPCP, IPV6CP, LCP, PAP, CHAP, dice.randrange(65536)]))
                data = data[: dice.choice([0, 1, 2, 2, 2])] + random_bytes(dice, dice.randrange(10))
            elif code in (9, 10, 11):
                data = random_bytes(dice, dice.choice([0, 3, 4, 8, dice.randrange(200)]))
            else:
                data = random_bytes(dice, dice.randrange(30))
            return ac.ppp(protocol, control_body(dice, code, ident(dice), data))
        if protocol in (PAP, CHAP):
            code = dice.choice([1, 2, 3, 4, dice.randrange(256)])
            return ac.ppp(protocol, control_body(dice, code, ident(dice), auth_data(dice, protocol, code)))
        return ac.ppp(protocol, random_bytes(dice, dice.randrange(60)))

    def damaged_header(dice, frame):
        frame = bytearray(frame)
        where = dice.choice([14, 15, 16, 18, 18, 20])
        if where == 18:
            frame[18:20] = struct.pack(">H", dice.choice([0, 1, 2, 3, len(frame) - 19, 1500, 65535]))
        elif where == 16:
            frame[16:18] = struct.pack(">H", dice.choice([0, ac.session + 1, dice.randrange(65536)]))
        else:
            frame[where] = dice.randrange(256)
        return bytes(frame[: dice.choice([len(frame), len(frame), dice.randrange(14, max(15, len(frame)))])])

    def discovery_frame(dice):
        pairs = []
        for _ in range(dice.randrange(5)):
            kind = dice.choice([TAG_ACNAME, TAG_COOKIE, TAG_HUNIQUE, TAG_RELAY, 0x0101, 0x0120, 0x0201, 0,
                                dice.randrange(65536)])
            pairs.append((kind, random_bytes(dice, dice.choice([0, 1, 8, dice.randrange(100)]))))
        hunique = [value for code, found in ac.discovery for kind, value in found if kind == TAG_HUNIQUE]
        if hunique and dice.randrange(2):
            pairs.insert(dice.randrange(len(pairs) + 1), (TAG_HUNIQUE, hunique[-1]))
        payload = tags(*pairs)
        if payload and dice.randrange(5) == 0:
            payload = payload[: dice.randrange(len(payload))]
        code = dice.choice([PADO, PADS, PADT, 0x09, 0x19, dice.randrange(256)])
        session = dice.choice([0, ac.session, dice.randrange(65536)])
        return ac.discovery_frame(code, session, payload)

    def hostile(dice):
        shape = dice.randrange(40)
        if shape == 0:
            return [discovery_frame(dice)]
        frame = session_frame(dice)
        if shape < 4:
            frame = damaged_header(dice, frame)
        return [frame[:1514]]

    return hostile


@campaign(short=1, long=40)
def hostile_ppp_frames(lab, seed):
    batches = 3 if seed == 1 else 20
    # By the seed: CHAP or PAP, and on every other seed the concentrator proves itself too.
    protocol = "chap" if seed % 4 < 2 else "pap"
    ac = Concentrator(auth=protocol, secret=b"s3cret", user=b"client")
    hub = Hub(lab.folder / "hub", members=2)
    peer = ac.peer = Peer(hub.path, "X", ac.mac, respond=ac.respond).start()
    try:
        machine = lab.boot(lab.root_disk(SECRETS), kernel="TEST",
                           options=["--net", f"builtin=hub:{hub.path}#X,mac={CLIENT_MAC}"])
        machine.run("ifconfig le0 up && ifconfig pppoe0 create && pppoectl -e le0 pppoe0")
        # One request sets every name and secret.
        auth = f"myauthproto={protocol} myauthname=client myauthsecret-file=/etc/ppp/mine"
        if seed % 2 == 0:
            ac.we_prove, ac.proven = protocol, False
            auth += f" hisauthproto={protocol} hisauthname=acbox hisauthsecret-file=/etc/ppp/his"
        machine.run(f"pppoectl pppoe0 {auth}")
        machine.run("ifconfig pppoe0 inet 0.0.0.0 0.0.0.1 up && sleep 8")
        assert "phase network" in machine.run("pppoectl pppoe0"), "the session did not come up"
        sent = send_hostile_batches(machine, peer, seed, batches, hostile_frames_of(ac))
        taken, errors = machine.run("netstat -i | grep '^pppoe0 '").split()[2:4]
        # The link must still be able to come up and carry data once the abuse ends, with the failures
        # that forged answers counted forgotten (they would hold the next attempt back).
        machine.run("ifconfig pppoe0 down && sleep 3 && pppoectl pppoe0 max-auth-failure=5")
        # The concentrator, too, starts the next session afresh, whatever the abuse left it believing.
        ac.challenge, ac.ncps_started = None, set()
        ac.authenticated, ac.proven = ac.auth is None, ac.we_prove is None
        machine.run("ifconfig pppoe0 up && sleep 15")
        status = machine.run("pppoectl pppoe0")
        assert "phase network" in status, status
        if machine.run("ping -c 1 10.0.0.1 > /dev/null; echo $?", seconds=120).strip() != "0":
            raise AssertionError(f"no ping over the renewed link: {machine.run('ifconfig pppoe0')}{status}")
        machine.run("ifconfig pppoe0 down && sleep 3 && ifconfig pppoe0 destroy")
        least = machine.read_word(machine.symbol("kstack_least_free"))
        machine.halt()
    finally:
        hub.close()
    if peer.error:
        raise peer.error
    assert least >= 1024, f"{least} bytes of kernel stack were left"
    return {"frames sent": sent, "batches": batches + 1, "packets pppoe0 took": int(taken),
            "input errors pppoe0 counted": int(errors), "PADIs sent": sum(code == 0x09 for code, _ in ac.discovery),
            "least kernel stack left (bytes)": least}
