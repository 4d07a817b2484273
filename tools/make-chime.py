#!/usr/bin/env python3
"""Writes data/connected.wav: a short two-note chime played when a partner connects."""
import math
import struct
import sys
import wave

RATE = 22050


def note(freq, start, length, samples):
    for i in range(int(length * RATE)):
        t = i / RATE
        env = math.exp(-t * 6.0) * min(1.0, t * 200)
        # A bell-like tone: the fundamental with two softer partials.
        v = (math.sin(2 * math.pi * freq * t) + 0.35 * math.sin(2 * math.pi * freq * 2.01 * t)
             + 0.15 * math.sin(2 * math.pi * freq * 3.02 * t))
        idx = int(start * RATE) + i
        if idx < len(samples):
            samples[idx] += 0.33 * env * v


def main(path):
    samples = [0.0] * int(0.9 * RATE)
    note(659.25, 0.0, 0.9, samples)   # E5
    note(880.00, 0.15, 0.75, samples)  # A5
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(b"".join(struct.pack("<h", int(max(-1, min(1, s)) * 32000)) for s in samples))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "data/connected.wav")
