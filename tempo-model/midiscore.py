"""Reads a Standard MIDI File's score: its tempo, metre, drums and notes.

The broad corpus takes each render's tempo from its own MIDI file, so this
module is what reads the label (build-tempo-corpus) and what checks it
against the drums (draw-broad-corpus). It also writes a shortened copy of a
file, so that a render stops where the excerpt does.
"""
import struct

# General MIDI percussion keys (channel 10).
KICKS = {35, 36}
SNARES = {38, 40}
DRUM_CHANNEL = 9
# Metres whose tapped beat is known: the quarter, or in compound metre the dotted quarter.
SIMPLE_METRES = {(2, 4), (3, 4), (4, 4)}
COMPOUND_METRES = {(6, 8), (9, 8), (12, 8)}


class ScoreError(Exception):
    """The file is not a score this corpus can label: unreadable, or no single tempo or metre."""


def unwrap(raw):
    """The SMF inside a RIFF RMID wrapper, or the bytes themselves."""
    if raw[:4] == b"RIFF" and raw[8:12] == b"RMID":
        pos = 12
        while pos + 8 <= len(raw):
            cid, size = raw[pos:pos + 4], struct.unpack("<I", raw[pos + 4:pos + 8])[0]
            if cid == b"data":
                return raw[pos + 8:pos + 8 + size]
            pos += 8 + size + (size & 1)
        raise ScoreError("RIFF RMID without a data chunk")
    return raw


def _varlen(data, pos):
    value = 0
    for _ in range(4):
        if pos >= len(data):
            raise ScoreError("truncated variable-length number")
        b = data[pos]
        pos += 1
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            return value, pos
    raise ScoreError("variable-length number too long")


class Score:
    """The events of a MIDI file: per track (tick, event bytes with full status)."""

    def __init__(self, raw):
        data = unwrap(raw)
        if data[:4] != b"MThd":
            raise ScoreError("not a Standard MIDI File")
        hlen = struct.unpack(">I", data[4:8])[0]
        self.format, ntracks, self.division = struct.unpack(">HHH", data[8:14])
        if self.division & 0x8000:
            raise ScoreError("SMPTE time division")
        if self.division == 0:
            raise ScoreError("zero ticks per quarter note")
        pos = 8 + hlen
        self.tracks = []
        while pos + 8 <= len(data) and len(self.tracks) < ntracks:
            cid, size = data[pos:pos + 4], struct.unpack(">I", data[pos + 4:pos + 8])[0]
            body = data[pos + 8:pos + 8 + size]
            pos += 8 + size
            if cid == b"MTrk":
                self.tracks.append(self._track(body))
        if not self.tracks:
            raise ScoreError("no track")
        self.tempos, self.metres, self.notes = [], [], []
        for track in self.tracks:
            for tick, ev in track:
                if ev[0] == 0xFF and len(ev) >= 2:
                    kind = ev[1]
                    _, start = _varlen(ev, 2)
                    payload = ev[start:]
                    if kind == 0x51 and len(payload) == 3:
                        self.tempos.append((tick, int.from_bytes(payload, "big")))
                    elif kind == 0x58 and len(payload) >= 2:
                        self.metres.append((tick, payload[0], 2 ** payload[1]))
                elif ev[0] & 0xF0 == 0x90 and len(ev) == 3 and ev[2] > 0:
                    self.notes.append((tick, ev[0] & 0x0F, ev[1]))
        self.notes.sort()

    @staticmethod
    def _track(body):
        events, pos, tick, status = [], 0, 0, None
        while pos < len(body):
            delta, pos = _varlen(body, pos)
            tick += delta
            if pos >= len(body):
                break
            b = body[pos]
            if b == 0xFF:
                if pos + 1 >= len(body):
                    break
                length, end = _varlen(body, pos + 2)
                events.append((tick, body[pos:end + length]))
                if body[pos + 1] == 0x2F:
                    break
                pos = end + length
                continue
            if b in (0xF0, 0xF7):
                length, end = _varlen(body, pos + 1)
                events.append((tick, body[pos:end + length]))
                pos = end + length
                status = None
                continue
            if b & 0x80:
                status = b
                pos += 1
            elif status is None:
                raise ScoreError("data byte without a status")
            n = 1 if status & 0xF0 in (0xC0, 0xD0) else 2
            if pos + n > len(body):
                break  # a file cut short mid-event: the score ends with the last whole one
            events.append((tick, bytes([status]) + body[pos:pos + n]))
            pos += n
        return events

    # ------------------------------------------------------------ label --
    def tempo_usec(self):
        """The one tempo (microseconds per quarter note) that holds from the first note."""
        if not self.notes:
            raise ScoreError("no notes")
        if not self.tempos:
            raise ScoreError("no tempo event")
        values = {v for _, v in self.tempos}
        if len(values) != 1:
            raise ScoreError(f"{len(values)} tempo values")
        usec = values.pop()
        first = self.notes[0][0]
        if min(t for t, _ in self.tempos) > first and usec != 500000:
            raise ScoreError("the tempo is set after the first note (120 BPM before it)")
        return usec

    def metre(self):
        """(numerator, denominator) holding from the first note; none written is 4/4."""
        values = {(n, d) for _, n, d in self.metres}
        if len(values) > 1:
            raise ScoreError(f"{len(values)} time signatures")
        if not values:
            return None
        metre = values.pop()
        first = self.notes[0][0] if self.notes else 0
        if min(t for t, _, _ in self.metres) > first and metre != (4, 4):
            raise ScoreError("the time signature is set after the first note (4/4 before it)")
        return metre

    def beat(self):
        """(tapped beats per minute, ticks per tapped beat, beats per bar, metre text)."""
        usec = self.tempo_usec()
        metre = self.metre()
        if metre is None:
            raise ScoreError("no time signature")
        qpm = 60e6 / usec
        if metre in SIMPLE_METRES:
            return qpm, float(self.division), metre[0], f"{metre[0]}/{metre[1]}"
        if metre in COMPOUND_METRES:
            # The tempo event counts quarter notes; a listener taps the dotted quarter.
            return qpm * 2 / 3, 1.5 * self.division, metre[0] // 3, f"{metre[0]}/{metre[1]}"
        raise ScoreError(f"metre {metre[0]}/{metre[1]}: the tapped beat is not known")

    def _tempo_map(self):
        """[(tick, seconds at it, microseconds a quarter from it)]; 120 BPM until a tempo event."""
        out = [(0, 0.0, 500000)]
        for tick, usec in sorted(self.tempos):
            t0, s0, u0 = out[-1]
            out.append((tick, s0 + (tick - t0) * u0 / (self.division * 1e6), usec))
        return out

    def seconds(self, tick):
        """The time of TICK under the file's tempo map."""
        t0, s0, u0 = [m for m in self._tempo_map() if m[0] <= tick][-1]
        return s0 + (tick - t0) * u0 / (self.division * 1e6)

    def tick_at(self, seconds):
        """The tick at SECONDS under the file's tempo map."""
        t0, s0, u0 = [m for m in self._tempo_map() if m[1] <= seconds][-1]
        return t0 + (seconds - s0) * 1e6 / u0 * self.division

    def drums(self, start_tick, end_tick):
        """(kick ticks, snare ticks, all drum note count) in [start, end): one tick per stroke."""
        kicks, snares, count = set(), set(), 0
        for tick, ch, key in self.notes:
            if ch != DRUM_CHANNEL or not start_tick <= tick < end_tick:
                continue
            count += 1
            if key in KICKS:
                kicks.add(tick)
            elif key in SNARES:
                snares.add(tick)
        return sorted(kicks), sorted(snares), count

    def feel(self, seconds=60.0):
        """Where the snare falls in the file's own bars over the excerpt (SECONDS from the
        first note): a dict with the class and the shares it rests on.

        classes: backbeat (on beats 2 and 4, or 2 in a bar of two), half-beats (between
        the beats: a label perhaps at half the felt tempo), on-3 (only on beat 3 of four:
        a half-time feel, a label perhaps at twice the felt tempo), triple (a bar of
        three: no backbeat to check), no-snare, other."""
        _, beat_ticks, per_bar, _ = self.beat()
        usec = self.tempo_usec()
        start = self.notes[0][0]
        end = start + seconds * 1e6 / usec * self.division
        _, snares, _ = self.drums(start, end)
        origin = self.metres[0][0] if self.metres else 0
        out = {"snares": len(snares), "on24": 0.0, "half": 0.0, "on3": 0.0, "on13": 0.0}
        if per_bar == 3:
            out["class"] = "triple"
            return out
        if len(snares) < 8:
            out["class"] = "no-snare"
            return out
        tol = 0.125
        on24 = on13 = on3 = half = 0
        back = {1, 3} if per_bar == 4 else {1}
        for t in snares:
            pos = (t - origin) / beat_ticks
            frac = pos - int(pos) if pos >= 0 else pos - int(pos) + 1
            if min(frac, 1 - frac) < tol:
                idx = int(round(pos)) % per_bar
                if idx in back:
                    on24 += 1
                else:
                    on13 += 1
                    if per_bar == 4 and idx == 2:
                        on3 += 1
            elif abs(frac - 0.5) < tol:
                half += 1
        n = len(snares)
        out.update(on24=on24 / n, half=half / n, on3=on3 / n, on13=on13 / n)
        if on24 / n >= 0.5:
            out["class"] = "backbeat"
        elif half / n >= 0.5:
            out["class"] = "half-beats"
        elif per_bar == 4 and on3 / n >= 0.5 and on24 / n < 0.2:
            out["class"] = "on-3"
        else:
            out["class"] = "other"
        return out

    # --------------------------------------------------------- shorten --
    def shortened(self, end_tick):
        """The file's bytes with every event from END_TICK on dropped and the sounding
        notes stopped there (or where the file ends, if sooner), so a render ends with
        the excerpt. The tracks are merged into one (format 0): fluidsynth plays at
        most 128 tracks, and some files have more."""
        merged = []
        for n, track in enumerate(self.tracks):
            for i, (tick, ev) in enumerate(track):
                if tick >= end_tick or (ev[0] == 0xFF and len(ev) > 1 and ev[1] == 0x2F):
                    continue
                if ev[0] == 0xFF and len(ev) > 1 and ev[1] == 0x58 and ev[2:3] != b"\x04":
                    # fluidsynth refuses a time signature of another length than 4; its
                    # numerator and denominator are kept, the click fields set to the usual.
                    _, start = _varlen(ev, 2)
                    ev = bytes([0xFF, 0x58, 4, ev[start], ev[start + 1], 24, 8])
                merged.append((tick, n, i, ev))
        merged.sort()
        body = bytearray()
        last = 0
        for tick, _, _, ev in merged:
            body += _encode_varlen(tick - last) + ev
            last = tick
        ends = max(t for track in self.tracks for t, _ in track[-1:]) if any(self.tracks) else 0
        stop = max(last, min(end_tick, ends))
        for ch in range(16):
            body += _encode_varlen(stop - last) + bytes([0xB0 | ch, 123, 0])
            last = stop
        body += b"\x00\xff\x2f\x00"
        return (struct.pack(">4sIHHH", b"MThd", 6, 0, 1, self.division) +
                struct.pack(">4sI", b"MTrk", len(body)) + bytes(body))


def _encode_varlen(value):
    value = int(value)
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))
