"""The stripe locks' grant rules, held against a model written from their description.

The kernel test raid_stripe_locks_grant_as_the_rules_say prints every acquire with its result, every release,
and every grant function it sees called. The model replays the acquires and releases and must give the same
results, and grant the same requests in the same order.
"""
import re

NO_STRIPE = 2**64 - 1


def ranges_overlap(start1, stop1, start2, stop2):
    return start1 >= 0 and start2 >= 0 and max(start1, start2) <= min(stop1, stop2)


def overlap(a, b):
    return any(ranges_overlap(*x, *y) for x in a["ranges"] for y in b["ranges"])


def conflict(candidate, predecessor):
    return overlap(candidate, predecessor) and "w" in (candidate["type"], predecessor["type"])


class StripeLocks:
    def __init__(self):
        self.stripes = {}  # stripe -> {"granted": newest first, "waiting": arrival order, "writers": n}

    def acquire(self, stripe, request):
        if stripe == NO_STRIPE:
            return 0
        write = request["type"] == "w"
        record = self.stripes.get(stripe)
        if record is None:
            self.stripes[stripe] = {"granted": [request], "waiting": [], "writers": int(write)}
            return 0
        record["writers"] += write
        if record["writers"] == 0:
            record["granted"].insert(0, request)
            return 0
        if any(conflict(request, r) for r in record["granted"]):
            record["waiting"].append(request)
            return 1
        if any(conflict(request, r) for r in record["waiting"]):
            record["waiting"].append(request)
            return 2
        record["granted"].insert(0, request)
        return 0

    def release(self, stripe, request):
        """The requests whose grant functions run, in the order they are called."""
        if stripe == NO_STRIPE:
            return []
        record = self.stripes[stripe]
        record["granted"].remove(request)
        record["writers"] -= request["type"] == "w"
        woken = []  # newest first
        if record["writers"] == 0:
            for r in record["waiting"]:
                record["granted"].insert(0, r)
                woken.insert(0, r)
            record["waiting"] = []
        else:
            index = 0
            while index < len(record["waiting"]):
                candidate = record["waiting"][index]
                relevant = overlap(candidate, request) or any(overlap(candidate, w) for w in woken)
                ahead = record["waiting"][:index]
                if relevant and not any(conflict(candidate, r) for r in record["granted"] + ahead):
                    del record["waiting"][index]
                    record["granted"].insert(0, candidate)
                    woken.insert(0, candidate)
                else:
                    index += 1
        if not record["granted"] and not record["waiting"]:
            del self.stripes[stripe]
        return [r["id"] for r in woken]


ACQUIRE = re.compile(r"raid lock acquire (\d+) (\w) (-?\d+) (-?\d+) (-?\d+) (-?\d+) stripe (\d+) -> (\d+)")
RELEASE = re.compile(r"raid lock release (\d+) stripe (\d+)")
GRANT = re.compile(r"raid lock grant (\d+)")


def replay(lines):
    """Compares every result and every run of grants with the model's; returns the cases seen."""
    model = StripeLocks()
    requests = {}
    expected_grants = []
    cases = []
    for line in lines:
        if m := ACQUIRE.search(line):
            assert not expected_grants, f"grants {expected_grants} not called before: {line}"
            ident, kind, s1, e1, s2, e2, stripe, result = m.groups()
            request = {"id": int(ident), "type": kind, "ranges": [(int(s1), int(e1)), (int(s2), int(e2))]}
            requests[int(ident)] = request
            assert model.acquire(int(stripe), request) == int(result), line
        elif m := RELEASE.search(line):
            assert not expected_grants, f"grants {expected_grants} not called before: {line}"
            expected_grants = model.release(int(m[2]), requests[int(m[1])])
        elif m := GRANT.search(line):
            assert expected_grants and expected_grants[0] == int(m[1]), (line, expected_grants)
            expected_grants.pop(0)
        elif "raid lock case" in line:
            cases.append(line.partition("raid lock case ")[2].strip())
    assert not expected_grants
    assert not model.stripes, "the model still holds requests"
    return cases


def test_stripe_locks_grant_as_the_model_does(lab):
    machine = lab.boot(kernel="TEST")
    output = machine.run("sysctl debug.run_test=raid_stripe_locks_grant_as_the_rules_say")
    cases = replay(output.splitlines())
    assert cases[-1] == "end" and len(cases) == 8, cases
    assert len(ACQUIRE.findall(output)) > 100
    machine.halt()
