"""What the suites written in python share: their failures, their log,
waiting for a state, and children that end with the suite."""
import ctypes
import signal
import time

SKIPPED = 77  # ctest's SKIP_RETURN_CODE for these suites
WAIT = 60.0  # seconds for anything a machine should do by itself


class Failure(Exception):
    pass


class TimedOut(Failure):
    pass


STARTED = time.monotonic()


def log(text):
    print("[%7.2fs] %s" % (time.monotonic() - STARTED, text), flush=True)


def wait_until(what, condition, timeout=WAIT, every=0.2):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimedOut("timed out waiting for " + what)
        time.sleep(every)


def die_with_parent():
    # A suite stopped by ctest's timeout leaves nothing it started running.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
