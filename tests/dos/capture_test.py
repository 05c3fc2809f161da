"""The suite's reading of xwd's captures, without DOSBox: a capture taken
while DOSBox changes its window comes back at 24 bits a pixel; the frame is
taken again rather than the scenario failed, and only captures that stay in
that format are a fault."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dosbox_session  # noqa: E402
from dosbox_session import DosBox, Failure  # noqa: E402

WIDTH, HEIGHT = 640, 350


def xwd_dump(bits_per_pixel, fill=b"\x12\x34\x56\x00"):
    """A window dump as xwd writes it: its header, no colours, the pixels."""
    bytes_per_line = WIDTH * bits_per_pixel // 8
    header = [100, 7, 2, 24, WIDTH, HEIGHT, 0, 0, 32, 0, 32, bits_per_pixel, bytes_per_line,
              4, 0xFF0000, 0xFF00, 0xFF, 8, 256, 0, WIDTH, HEIGHT, 0, 0, 0]
    pixel = fill[:bits_per_pixel // 8]
    return struct.pack(">25I", *header) + pixel * (WIDTH * HEIGHT)


class Captured:
    def __init__(self, stdout):
        self.stdout, self.returncode, self.stderr = stdout, 0, b""


class Running:
    returncode = None

    def poll(self):
        return None


def box_capturing(dumps):
    """A DosBox whose xwd gives DUMPS one after another, the last for ever."""
    box = DosBox.__new__(DosBox)
    box.window, box.process, box.taken = "1", Running(), 0

    def capture(command, check=True):
        assert command[0] == "xwd"
        box.taken += 1
        return Captured(dumps[min(box.taken, len(dumps)) - 1])
    box._x = capture
    return box


class CaptureTest(unittest.TestCase):
    def test_a_capture_in_another_format_is_taken_again(self):
        box = box_capturing([xwd_dump(24), xwd_dump(24), xwd_dump(32)])
        frame = box.frame()
        self.assertEqual(box.taken, 3)
        self.assertEqual((frame.width, frame.height, frame.stride), (WIDTH, HEIGHT, WIDTH * 4))
        self.assertEqual(frame.pixels[:8], b"\x12\x34\x56\x00" * 2)

    def test_captures_that_stay_in_another_format_are_a_fault(self):
        saved = dosbox_session.ODD_CAPTURE_SECONDS
        dosbox_session.ODD_CAPTURE_SECONDS = 0.2
        try:
            box = box_capturing([xwd_dump(24)])
            with self.assertRaisesRegex(Failure, "format 2, 24 bits a pixel"):
                box.frame()
            self.assertGreater(box.taken, 1)
        finally:
            dosbox_session.ODD_CAPTURE_SECONDS = saved

    def test_a_cut_capture_is_a_fault_at_once(self):
        box = box_capturing([xwd_dump(32)[:5000]])
        with self.assertRaisesRegex(Failure, "cut short"):
            box.frame()
        self.assertEqual(box.taken, 1)


if __name__ == "__main__":
    unittest.main()
