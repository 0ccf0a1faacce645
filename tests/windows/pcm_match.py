#!/usr/bin/env python3
"""Checks what a real sound path did to a known signal of random bytes
(u8, so every byte is one sample; silence is 0x80, and 0 for wider samples).

  pcm_match.py signal SIGNAL.raw        writes SECONDS of random bytes
  pcm_match.py samples SIGNAL.raw N KIND
                                        writes N random samples: KIND s24le
                                        (3 bytes each) or float32le (within
                                        +-0.8, never 0)
  pcm_match.py exact SIGNAL RECORDED [LEAD]
                                        RECORDED (raw, or a WAV's data) is
                                        one unbroken piece of SIGNAL, after
                                        its first LEAD bytes
  pcm_match.py contains PLAYED RECORDED [LEAD]
                                        RECORDED holds all of PLAYED (raw, or
                                        a WAV's data) after its first LEAD
                                        bytes, unbroken
  pcm_match.py ordered SIGNAL RECORDED  RECORDED holds pieces of SIGNAL
                                        (between silences) in SIGNAL's order,
                                        covering at least MIN bytes

Prints one line; exits 1 when the check fails."""
import random
import struct
import sys


def data_of(path):
    b = open(path, 'rb').read()
    if b[:4] != b'RIFF' or b[8:12] != b'WAVE':
        return b
    at = 12
    while at + 8 <= len(b):
        size = int.from_bytes(b[at + 4:at + 8], 'little')
        if b[at:at + 4] == b'data':
            return b[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    sys.exit('no data chunk in ' + path)


def pieces(signal, rec, probe=24):
    """The runs of rec that match signal, as (signal offset, length)."""
    out, pos = [], 0
    while pos < len(rec):
        if rec[pos] in (0x80, 0) or pos + probe > len(rec):
            pos += 1
            continue
        at = signal.find(rec[pos:pos + probe])
        if at < 0:
            pos += 1
            continue
        n = probe
        while pos + n < len(rec) and at + n < len(signal) and rec[pos + n] == signal[at + n]:
            n += 1
        out.append((at, n))
        pos += n
    return out


def main():
    mode = sys.argv[1]
    if mode == 'signal':
        seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 20
        r = random.Random(16)
        open(sys.argv[2], 'wb').write(bytes(r.randrange(256) for _ in range(int(11025 * seconds))))
        return 0
    if mode == 'samples':
        count, kind, r = int(sys.argv[3]), sys.argv[4], random.Random(24)
        if kind == 's24le':
            data = bytes(r.randrange(256) for _ in range(3 * count))
        elif kind == 'float32le':
            data = b''.join(struct.pack('<f', r.choice((-1, 1)) * r.uniform(0.01, 0.8)) for _ in range(count))
        else:
            sys.exit('unknown sample kind ' + kind)
        open(sys.argv[2], 'wb').write(data)
        return 0
    signal, rec = data_of(sys.argv[2]), data_of(sys.argv[3])
    if mode == 'exact':
        # The first LEAD bytes are left out: a server may settle its graph
        # as a new stream starts (PipeWire leads with silence, and may skip a
        # period of what plays into the sink meanwhile).
        lead = int(sys.argv[4]) if len(sys.argv) > 4 else 0
        rec = rec[lead:]
        at = signal.find(rec[:64]) if len(rec) >= 64 else -1
        ok = at >= 0 and signal[at:at + len(rec)] == rec
        found = [] if ok else pieces(signal, rec[:65536])  # where its start went wrong, quickly
        print('%s: %d bytes, %s' % ('ok' if ok else 'FAILED', len(rec),
              'one piece of the signal' if ok else 'pieces %s' % found[:8]))
        return 0 if ok else 1
    if mode == 'contains':
        # The first LEAD bytes played may be left out: a sound server that
        # rewinds a sink for a new stream may not show them on its monitor.
        signal = signal[int(sys.argv[4]) if len(sys.argv) > 4 else 0:]
        ok = len(signal) > 0 and signal in rec
        print('%s: %d bytes played%s' % ('ok' if ok else 'FAILED', len(signal),
              ', unbroken' if ok else '; the output holds pieces %s' % pieces(signal, rec)[:8]))
        return 0 if ok else 1
    if mode == 'ordered':
        minimum = int(sys.argv[4])
        found = pieces(signal, rec)
        inorder = all(b[0] >= a[0] + a[1] for a, b in zip(found, found[1:]))
        covered = sum(n for _, n in found)
        ok = inorder and covered >= minimum
        print('%s: %d pieces, %d bytes of the signal%s' % ('ok' if ok else 'FAILED', len(found), covered,
              '' if inorder else ', out of order: %s' % found[:12]))
        return 0 if ok else 1
    sys.exit('unknown mode ' + mode)


sys.exit(main())
