"""The RAID queue disciplines against a model written from their description.

The kernel test raid_queue_disciplines_order_requests feeds each discipline the same twenty requests and
prints the order it hands them out in; the model here does the same and must agree.
"""

import re

NORMAL, LOW = 1, 0
SECTORS = 10000


class Request:
    def __init__(self, ident, sector, count, priority, stripe):
        self.id, self.sector, self.count, self.priority, self.stripe = ident, sector, count, priority, stripe


def requests():
    x, made = 12345, []
    for i in range(20):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        made.append(Request(i, (x >> 8) % SECTORS, 1 + (x >> 4) % 16, LOW if i % 3 == 2 else NORMAL,
                            77 if i in (4, 13) else i))
    return made


def insert_ascending(queue, r):
    """Before the first of equal or higher sector."""
    at = next((i for i, q in enumerate(queue) if q.sector >= r.sector), len(queue))
    queue.insert(at, r)


class Fifo:
    def __init__(self):
        self.high, self.low = [], []

    def enqueue(self, r):
        (self.high if r.priority == NORMAL else self.low).append(r)

    def dequeue(self):
        return self.high.pop(0) if self.high else self.low.pop(0) if self.low else None

    def promote(self, stripe):
        moved = [r for r in self.low if r.stripe == stripe]
        self.low = [r for r in self.low if r.stripe != stripe]
        self.high += moved
        return len(moved)


class Sweep:
    """sstf, scan and cscan: direction 1 lower, 2 higher, 3 either."""

    def __init__(self, kind):
        self.kind = kind
        self.left, self.right, self.low = [], [], []
        self.last = 0
        self.direction = {"sstf": 3, "scan": 2, "cscan": 2}[kind]
        self.reverse = kind != "cscan"

    def enqueue(self, r):
        if r.priority == LOW:
            insert_ascending(self.low, r)
        else:
            insert_ascending(self.left if r.sector < self.last else self.right, r)

    def promote(self, stripe):
        moved = [r for r in self.low if r.stripe == stripe]
        self.low = [r for r in self.low if r.stripe != stripe]
        for r in moved:
            insert_ascending(self.left if r.sector < self.last else self.right, r)
        return len(moved)

    def take(self, queue, r):
        queue.remove(r)
        self.last = r.sector
        return r

    def closest(self):
        below = above = None
        for r in self.low:
            d = abs(r.sector - self.last)
            if r.sector < self.last:
                if below is None or d < abs(below.sector - self.last):
                    below = r
            elif above is None or d < abs(above.sector - self.last):
                above = r
        if self.direction == 2:
            chosen = above
            if chosen is None and self.reverse:
                self.direction, chosen = 1, below
            elif chosen is None:
                chosen = self.low[0] if self.low else None
        elif self.direction == 1:
            chosen = below
            if chosen is None and self.reverse:
                self.direction, chosen = 2, above
            elif chosen is None:
                chosen = self.low[0] if self.low else None
        elif below is None or above is None:
            chosen = below or above
        else:
            chosen = above if abs(above.sector - self.last) < abs(below.sector - self.last) else below
        return self.take(self.low, chosen) if chosen else None

    def nearer_end(self, queue):
        head, tail = queue[0], queue[-1]
        return self.take(queue, head if abs(head.sector - self.last) < abs(tail.sector - self.last) else tail)

    def dequeue(self):
        if self.kind == "sstf":
            if self.left and self.right:
                head, tail = self.right[0], self.left[-1]
                if abs(head.sector - self.last) < abs(tail.sector - self.last):
                    return self.take(self.right, head)
                return self.take(self.left, tail)
            if self.left:
                return self.nearer_end(self.left)
            if self.right:
                return self.nearer_end(self.right)
            return self.closest()
        if self.kind == "scan":
            if self.left:
                if not self.right:
                    self.direction = 1
                    return self.take(self.left, self.left[-1])
                return self.take(self.right, self.right[0]) if self.direction == 2 else self.take(self.left, self.left[-1])
            if self.right:
                self.direction = 2
                return self.take(self.right, self.right[0])
            return self.closest()
        if not self.right:
            self.right, self.left = self.left, []
        return self.take(self.right, self.right[0]) if self.right else self.closest()


class Cvscan:
    def __init__(self):
        self.left, self.right, self.waiting = [], [], []
        self.range, self.penalty, self.upwards, self.current, self.next_priority = 2, SECTORS // 5, 1, 0, 0

    def to_waiting(self, r):
        at = next((i for i, q in enumerate(self.waiting) if q.priority <= r.priority), len(self.waiting))
        self.waiting.insert(at, r)

    def enqueue(self, r):
        if self.left or self.right:
            if r.priority > self.next_priority:
                for q in self.left + self.right:
                    self.to_waiting(q)
                self.left, self.right = [], []
                self.next_priority = r.priority
            elif r.priority < self.next_priority:
                self.to_waiting(r)
                return
        else:
            self.next_priority = r.priority
        if r.sector < self.current:
            at = next((i for i, q in enumerate(self.left) if q.sector <= r.sector), len(self.left))
            self.left.insert(at, r)
        else:
            at = next((i for i, q in enumerate(self.right) if q.sector > r.sector), len(self.right))
            self.right.insert(at, r)

    def dequeue(self):
        if not self.left and not self.right:
            return None
        n = min(self.range, len(self.left), len(self.right))
        left_cost = (n * self.penalty if self.upwards else 0) + sum(self.current - q.sector for q in self.left[:n])
        right_cost = (0 if self.upwards else n * self.penalty) + sum(q.sector - self.current for q in self.right[:n])
        if self.right and left_cost & 0xFFFFFFFF >= right_cost & 0xFFFFFFFF:
            r, self.upwards = self.right.pop(0), 1
        else:
            r, self.upwards = self.left.pop(0), 0
        self.current = r.sector + r.count
        while self.right and self.right[0].sector < self.current:
            q = self.right.pop(0)
            at = next((i for i, p in enumerate(self.left) if p.sector <= q.sector), len(self.left))
            self.left.insert(at, q)
        if not self.left and not self.right and self.waiting:
            self.next_priority = self.waiting[0].priority
            while self.waiting and self.waiting[0].priority == self.next_priority:
                self.enqueue(self.waiting.pop(0))
        return r

    def promote(self, stripe):
        found = [r for r in self.waiting if r.stripe == stripe]
        self.waiting = [r for r in self.waiting if r.stripe != stripe]
        for r in reversed(found):
            r.priority = NORMAL
            self.enqueue(r)
        return len(found)


def model_order(name):
    discipline = {"fifo": Fifo, "cvscan": Cvscan}.get(name, lambda: Sweep(name))()
    made = requests()
    order = []
    for r in made[:10]:
        discipline.enqueue(r)
    order += [discipline.dequeue().id for _ in range(5)]
    for r in made[10:]:
        discipline.enqueue(r)
    promoted = discipline.promote(77)
    order += [discipline.dequeue().id for _ in range(15)]
    return f"{' '.join(map(str, order[:5]))} promoted {promoted}: {' '.join(map(str, order[5:]))}"


def test_each_discipline_orders_requests_as_the_model_does(lab):
    machine = lab.boot(kernel="TEST")
    output = machine.run("sysctl debug.run_test=raid_queue_disciplines_order_requests")
    orders = dict(re.findall(r"raid queue (\w+): (.*)", output))
    assert set(orders) == {"fifo", "cvscan", "sstf", "scan", "cscan"}
    for name, order in orders.items():
        assert order.strip() == model_order(name), name
    machine.halt()
