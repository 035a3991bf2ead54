#!/usr/bin/env python3
"""Writes demo.wav: 16 s of a drum-and-bass loop at 128 BPM, made from
formulas only (no samples), so the clip is ours to share. Left: kick on every
beat and a bass line; right: hats on the off-beats and a snare on 2 and 4.
Encode with: oggenc -q 3 --serial 1 -o demo.ogg demo.wav"""
import math
import random
import struct
import wave

RATE = 44100
BPM = 128.0
SECONDS = 16.0
beat = 60.0 / BPM
frames = int(SECONDS * RATE)
rng = random.Random(1)
left = [0.0] * frames
right = [0.0] * frames


def add(channel, start, length, fn):
    first = int(round(start * RATE))
    for i in range(min(int(length * RATE), frames - first)):
        channel[first + i] += fn(i / RATE)


def kick(t):
    return 0.8 * math.sin(2 * math.pi * (50 * t + 60 * (1 - math.exp(-t * 30)) / 30)) * math.exp(-t * 12)


def snare(t):
    return 0.45 * rng.uniform(-1, 1) * math.exp(-t * 25)


def hat(t):
    return 0.25 * rng.uniform(-1, 1) * math.exp(-t * 80)


bass_notes = [55.0, 55.0, 65.41, 73.42]
beats = int(SECONDS / beat)
for b in range(beats):
    t0 = b * beat
    add(left, t0, 0.3, kick)
    note = bass_notes[(b // 4) % 4]
    add(left, t0 + beat / 2, beat / 2, lambda t, f=note: 0.2 * math.sin(2 * math.pi * f * t) * math.exp(-t * 4))
    add(right, t0 + beat / 2, 0.05, hat)
    if b % 2 == 1:
        add(right, t0, 0.2, snare)

with wave.open("demo.wav", "wb") as out:
    out.setnchannels(2)
    out.setsampwidth(2)
    out.setframerate(RATE)
    data = bytearray()
    for l, r in zip(left, right):
        data += struct.pack("<hh", max(-32768, min(32767, int(l * 32767))),
                            max(-32768, min(32767, int(r * 32767))))
    out.writeframes(bytes(data))
