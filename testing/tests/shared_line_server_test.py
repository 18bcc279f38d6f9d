"""The shared-line server's arithmetic, on a clock the test moves: the swing
schedule, the token bucket, the rotation of starved answers, and the Range
header. Its behaviour over HTTP is in shared_line_server_test.cpp."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shared_line"))
import shared_line_server as sls  # noqa: E402


class Clock:
    def __init__(self):
        self.now = 100.0

    def __call__(self):
        return self.now


class ScheduleTest(unittest.TestCase):
    # 1 s carrying nothing, then 2 s at 1000 B/s: 2000 bytes per 3 s cycle.
    PHASES = [(1.0, 0.0), (2.0, 1000.0)]

    def test_carried_and_time_to_carry(self):
        schedule = sls.Schedule(self.PHASES)
        for t, carried in [(0, 0), (1, 0), (1.5, 500), (3, 2000), (4, 2000), (4.25, 2250), (9, 6000)]:
            with self.subTest(t=t):
                self.assertAlmostEqual(schedule.carried(t), carried)
        for t, amount, when in [
            (0, 500, 1.5),      # waits out the outage first
            (1.5, 500, 2.0),
            (2.5, 1000, 4.5),   # across the next outage
            (0, 2000, 3.0),     # a whole cycle ends at the last carrying instant
            (0, 4000, 6.0),
            (0, 4001, 7.001),
            (5, 0, 5),
        ]:
            with self.subTest(t=t, amount=amount):
                self.assertAlmostEqual(schedule.time_to_carry(t, amount), when)

    def test_parse_swing(self):
        self.assertEqual(sls.parse_swing("2:2097152, 10:10240"), [(2.0, 2097152.0), (10.0, 10240.0)])
        for bad in ["", "2", "2:x", "0:100", "-1:100", "1:-5", "1:0,2:0"]:
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                sls.parse_swing(bad)


class LineTest(unittest.TestCase):
    def grants(self, line, flow, count, wanted=10**6):
        return [line.grant(flow, wanted) for _ in range(count)]

    def test_a_line_without_limit_or_shape_sends_everything_at_once(self):
        line = sls.Line(clock=Clock())
        self.assertEqual(line.grant(sls.Flow(), 10**6), (10**6, 0.0))

    def test_the_bucket_lends_its_burst_then_charges_the_rate(self):
        clock = Clock()
        line = sls.Line(rate=4096, clock=clock)
        flow = sls.Flow()
        self.assertEqual(self.grants(line, flow, 4), [(4096, 0.0)] * 4)
        # A piece is never more than asked; debts add up in the order taken.
        self.assertEqual(line.grant(flow, 10), (10, 10 / 4096))
        self.assertEqual(line.grant(flow, 10**6), (4096, (4096 + 10) / 4096))
        clock.now += 100  # refills to the burst, no more
        self.assertEqual(self.grants(line, flow, 5)[-1], (4096, 1.0))

    def test_a_swinging_line_charges_each_phase_at_its_rate(self):
        clock = Clock()
        # 1 s at 64 KiB/s, then 1 s at 4 KiB/s, and again.
        line = sls.Line(swing=[(1.0, 65536.0), (1.0, 4096.0)], clock=clock)
        flow = sls.Flow()
        self.grants(line, flow, 4)  # the burst
        self.assertAlmostEqual(line.grant(flow, 4096)[1], 1 / 16)
        clock.now += 1.0625  # into the slow phase; the fast one refilled the bucket
        self.grants(line, flow, 4)
        # 4096 owed: the slow phase's last 0.9375 s pays 3840, the next fast phase the rest.
        self.assertAlmostEqual(line.grant(flow, 4096)[1], 0.9375 + 256 / 65536)
        self.assertAlmostEqual(line.grant(flow, 4096)[1], 0.9375 + (4096 + 256) / 65536)

    def test_starved_answers_rotate_and_never_all_at_once(self):
        for flows, share, runs in [
            (4, 0.5, [{0, 1}, {2, 3}, {0, 1}]),
            (3, 0.5, [{0, 1}, {2, 0}, {1, 2}]),
            (5, 0.2, [{0}, {1}, {2}, {3}, {4}, {0}]),
            (2, 0.9, [{0}, {1}]),            # at most all but one
            (4, 0.01, [{0}, {1}, {2}, {3}]),  # at least one
            (1, 0.5, [set()]),               # alone: never starved
        ]:
            with self.subTest(flows=flows, share=share):
                clock = Clock()
                line = sls.Line(starve_seconds=10, starve_share=share, starve_trickle=0, clock=clock)
                members = [sls.Flow() for _ in range(flows)]
                for flow in members:
                    line.join(flow)
                seen = []
                for period in range(len(runs)):
                    clock.now = 100.0 + 10 * period + 5
                    if period == 0:
                        line.grant(members[0], 1)  # the line starts at its first byte
                        clock.now = 100.0 + 5
                    seen.append({i for i, flow in enumerate(members) if line.grant(flow, 1)[0] == 0})
                self.assertEqual(seen, runs)

    def test_a_starved_answer_trickles_or_waits_for_the_period_end(self):
        clock = Clock()
        line = sls.Line(starve_seconds=10, starve_trickle=0, clock=clock)
        starved, fed = sls.Flow(), sls.Flow()
        line.join(starved)
        line.join(fed)
        self.assertEqual(line.grant(starved, 4096), (0, 10.0))
        self.assertEqual(line.grant(fed, 10**6), (4096, 0.0))  # shaped lines send in pieces
        clock.now += 4
        self.assertEqual(line.grant(starved, 4096), (0, 6.0))
        line.leave(fed)
        self.assertEqual(line.grant(starved, 4096), (4096, 0.0))

        clock = Clock()
        line = sls.Line(starve_seconds=10, starve_trickle=1000, clock=clock)
        starved, fed = sls.Flow(), sls.Flow()
        line.join(starved)
        line.join(fed)
        self.assertEqual(line.grant(starved, 4096), (100, 0.0))  # 1000 B/s in pieces every 0.1 s
        self.assertAlmostEqual(line.grant(starved, 4096)[1], 0.1)
        clock.now += 0.1
        self.assertEqual(line.grant(starved, 4096), (100, 0.0))


class RangeTest(unittest.TestCase):
    def test_parse_range(self):
        for value, total, wanted in [
            ("bytes=0-", 100, (0, 99)),
            ("bytes=10-19", 100, (10, 19)),
            ("bytes=90-1000", 100, (90, 99)),
            ("bytes=99-99", 100, (99, 99)),
            ("bytes=-10", 100, (90, 99)),
            ("bytes=-1000", 100, (0, 99)),
            (" bytes = 5 - 6 ", 100, (5, 6)),
            ("bytes=100-", 100, "unsatisfiable"),
            ("bytes=100-200", 100, "unsatisfiable"),
            ("bytes=0-", 0, "unsatisfiable"),
            ("bytes=-0", 100, "unsatisfiable"),
            ("bytes=-5", 0, "unsatisfiable"),
            ("bytes=5-4", 100, None),
            ("bytes=0-1,5-6", 100, None),
            ("bytes=-", 100, None),
            ("items=0-1", 100, None),
            ("bytes=a-", 100, None),
        ]:
            with self.subTest(value=value, total=total):
                self.assertEqual(sls.parse_range(value, total), wanted)


if __name__ == "__main__":
    unittest.main()
