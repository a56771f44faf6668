#!/usr/bin/env python3
"""Writes the Standard MIDI Files that bench/corpus.sh renders with fluidsynth.

    python3 bench/corpus_midi.py OUTDIR

Writes glockenspiel.mid, harpsichord.mid, piano.mid, orchestra.mid,
castanets.mid, and the glockenspiel's tune on xylophone and celesta and the
harpsichord's pattern on a nylon guitar (xylophone.mid, celesta.mid,
guitar.mid; each about 14 s, General MIDI programs) into OUTDIR. The bytes
are written by hand (format 1, 480 ticks per quarter) so that no Python package
is needed; the same run always gives the same files.
"""
import os
import struct
import sys

TPQ = 480  # ticks per quarter note


def vlq(n):
    """Variable-length quantity as used for MIDI delta times."""
    out = [n & 0x7F]
    n >>= 7
    while n:
        out.append(0x80 | (n & 0x7F))
        n >>= 7
    return bytes(reversed(out))


class Track:
    """Collects (tick, order, bytes) events and writes one MTrk chunk."""

    def __init__(self):
        self.events = []

    def add(self, tick, data, order=1):
        self.events.append((int(round(tick)), order, bytes(data)))

    def program(self, ch, prog, tick=0):
        self.add(tick, [0xC0 | ch, prog], 0)

    def control(self, ch, cc, value, tick=0):
        self.add(tick, [0xB0 | ch, cc, value], 0)

    def note(self, ch, key, start, length, vel):
        """A note from START for LENGTH ticks; note-offs sort before note-ons."""
        self.add(start, [0x90 | ch, key, vel], 2)
        self.add(start + length, [0x80 | ch, key, 0], 1)

    def tempo(self, bpm, tick=0):
        us = int(round(60_000_000 / bpm))
        self.add(tick, [0xFF, 0x51, 0x03, (us >> 16) & 0xFF, (us >> 8) & 0xFF, us & 0xFF], 0)

    def chunk(self):
        body = bytearray()
        last = 0
        for tick, _, data in sorted(self.events, key=lambda e: (e[0], e[1])):
            body += vlq(tick - last) + data
            last = tick
        body += vlq(0) + bytes([0xFF, 0x2F, 0x00])  # end of track
        return b"MTrk" + struct.pack(">I", len(body)) + bytes(body)


def write_midi(path, tracks):
    head = b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), TPQ)
    with open(path, "wb") as f:
        f.write(head + b"".join(t.chunk() for t in tracks))


Q = TPQ          # quarter
E = TPQ // 2     # eighth
S = TPQ // 4     # sixteenth

# Note numbers: C4 = 60.
NOTE = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}


def key(name):
    """'C#5' -> 73."""
    base = NOTE[name[0]]
    rest = name[1:]
    while rest and rest[0] in "#b":
        base += 1 if rest[0] == "#" else -1
        rest = rest[1:]
    return 12 * (int(rest) + 1) + base


def glockenspiel():
    # A bright tune of single strikes with rests between phrases: every strike
    # is an attack after near-silence, the case where a long transform smears.
    t = Track()
    t.tempo(96)
    t.program(0, 9)  # Glockenspiel
    t.control(0, 7, 110)
    tune = [("E5", E), ("G5", E), ("C6", Q), ("B5", E), ("G5", E), ("E5", Q), (None, Q),
            ("D5", E), ("F5", E), ("A5", Q), ("G5", E), ("F5", E), ("D5", Q), (None, Q),
            ("C5", S), ("E5", S), ("G5", S), ("C6", S), ("E6", Q), ("D6", E), ("B5", E), ("G5", Q + E), (None, E),
            ("A5", E), ("C6", E), ("F6", Q), ("E6", E), ("C6", E), ("A5", Q), (None, Q),
            ("G5", E), ("B5", E), ("D6", Q), ("C6", E), ("A5", E), ("F5", Q),
            ("E5", E), ("G5", E), ("C6", E), ("E6", E), ("G6", Q), ("C6", Q + Q)]
    tick = Q // 2
    for i, (k, dur) in enumerate(tune):
        if k is not None:
            t.note(0, key(k), tick, min(dur, Q), 70 + (i * 37) % 50)
        tick += dur
    return [t]


def harpsichord():
    # Broken chords in sixteenths, the pattern of a well-known C major prelude
    # (public domain): a dense plucked texture with a clear attack per note.
    t = Track()
    t.tempo(100)
    t.program(0, 6)  # Harpsichord
    t.control(0, 7, 110)
    bars = [["C4", "E4", "G4", "C5", "E5"], ["C4", "D4", "A4", "D5", "F5"],
            ["B3", "D4", "G4", "D5", "F5"], ["C4", "E4", "G4", "C5", "E5"],
            ["C4", "E4", "A4", "E5", "A5"], ["C4", "D4", "F#4", "A4", "D5"],
            ["B3", "D4", "G4", "D5", "G5"], ["B3", "C4", "E4", "G4", "C5"]]
    tick = 0
    for chord in bars:
        for half in range(2):
            order = [0, 1, 2, 3, 4, 2, 3, 4]
            for j, idx in enumerate(order):
                start = tick + j * S
                # The two lowest notes are held, as the player's fingers do.
                length = (8 - j) * S if idx < 2 else S
                t.note(0, key(chord[idx]), start, length, 90 if j == 0 else 80)
            tick += 8 * S
    return [t]


def piano():
    # A slow chorale with a sung melody, sustain pedal and a wide dynamic
    # range: long decays, dense partials, soft passages.
    t = Track()
    t.tempo(72)
    t.program(0, 0)  # Acoustic Grand Piano
    t.control(0, 7, 110)
    chords = [(["C3", "G3", "E4"], "G5", 60), (["A2", "E3", "C4"], "E5", 52),
              (["F2", "C3", "A3"], "A5", 70), (["G2", "D3", "B3"], "B5", 84),
              (["E2", "B2", "G#3"], "G#5", 96), (["A2", "E3", "C4"], "C6", 110),
              (["D3", "A3", "F4"], "F5", 64), (["G2", "D3", "B3", "F4"], "D5", 48),
              (["C2", "G2", "E3", "C4"], "C5", 40)]
    tick = 0
    for bass, top, vel in chords:
        t.control(0, 64, 0, tick)
        t.control(0, 64, 127, tick + 20)
        for k in bass:
            t.note(0, key(k), tick, 2 * Q - 10, vel - 10)
        t.note(0, key(top), tick, Q, vel)
        # A passing note on the second beat of every bar.
        t.note(0, key(top) - 2, tick + Q, Q, max(30, vel - 20))
        tick += 2 * Q
    t.control(0, 64, 0, tick + 2 * Q)
    return [t]


def orchestra():
    # Strings, horns, flute melody, contrabass and timpani: a tutti with
    # crescendo, a soft passage and a timpani roll under the final chord.
    tracks = []
    meta = Track()
    meta.tempo(120)
    tracks.append(meta)
    parts = {0: 48, 1: 60, 2: 73, 3: 43, 4: 47}  # strings, horn, flute, contrabass, timpani
    tr = {}
    for ch, prog in parts.items():
        tr[ch] = Track()
        tr[ch].program(ch, prog)
        tr[ch].control(ch, 7, 100)
        tr[ch].control(ch, 10, [40, 80, 64, 50, 64][ch])  # pan
        tracks.append(tr[ch])
    prog = [(["C4", "E4", "G4"], "C3"), (["A3", "C4", "E4"], "A2"),
            (["F3", "A3", "C4"], "F2"), (["G3", "B3", "D4"], "G2"),
            (["C4", "E4", "G4"], "C3"), (["D4", "F4", "A4"], "D3"),
            (["G3", "B3", "D4", "F4"], "G2"), (["C4", "E4", "G4", "C5"], "C3")]
    melody = ["G5", "E5", "C6", "B5", "A5", "G5", "F5", "E5",
              "D5", "F5", "A5", "C6", "B5", "D6", "C6", "C6"]
    bar = 4 * Q
    for i, (chord, bass) in enumerate(prog):
        start = i * bar
        dyn = [50, 60, 72, 86, 100, 60, 90, 115][i]
        for k in chord:
            tr[0].note(0, key(k), start, bar - 20, dyn)
        if i >= 3:
            tr[1].note(1, key(chord[0]), start, bar // 2, dyn)
            tr[1].note(1, key(chord[-1]), start + bar // 2, bar // 2 - 20, dyn)
        tr[2].note(2, key(melody[2 * i]), start, 2 * Q, dyn)
        tr[2].note(2, key(melody[2 * i + 1]), start + 2 * Q, 2 * Q - 10, dyn)
        tr[3].note(3, key(bass), start, Q, dyn)
        tr[3].note(3, key(bass), start + 2 * Q, Q, dyn - 10)
        if i in (3, 4, 6):
            tr[4].note(4, key(bass) + 12, start, Q, dyn)
            tr[4].note(4, key(bass) + 19, start + 2 * Q, Q, dyn - 10)
    # Timpani roll and held final chord.
    end = len(prog) * bar
    for j in range(24):
        tr[4].note(4, key("C3"), end + j * (S // 2), S // 2, 60 + j * 2)
    for k in ["C3", "G3", "C4", "E4", "G4", "C5"]:
        tr[0].note(0, key(k), end, bar, 110)
    return tracks


def castanets():
    # Castanet rhythm on the percussion channel: fast rolls of short clicks
    # with silence between, plus hand claps for a broader transient.
    t = Track()
    t.tempo(120)
    t.control(9, 7, 120)
    CAST, CLAP, WOOD = 85, 39, 76
    tick = 0
    for bar in range(7):
        # Roll: five thirty-second notes leading into the downbeat.
        for j in range(5):
            t.note(9, CAST, tick + j * (S // 2), S // 2, 60 + 12 * j)
        t.note(9, CAST, tick + 3 * S, S, 120)
        t.note(9, CAST, tick + 4 * S + E, S, 100)
        t.note(9, CLAP if bar % 2 else WOOD, tick + 2 * Q, S, 110)
        for j in range(3):
            t.note(9, CAST, tick + 2 * Q + E + j * S, S, 90 + 10 * j)
        t.note(9, CAST, tick + 3 * Q + E, S, 127)
        tick += 4 * Q
    return [t]


def with_program(make, prog):
    """The piece of make() with every program change set to prog."""
    def piece():
        tracks = make()
        for t in tracks:
            t.events = [(tick, order, bytes([data[0], prog]) if data[0] & 0xF0 == 0xC0 else data)
                        for tick, order, data in t.events]
        return tracks
    return piece


PIECES = {"glockenspiel": glockenspiel, "harpsichord": harpsichord, "piano": piano,
          "orchestra": orchestra, "castanets": castanets,
          "xylophone": with_program(glockenspiel, 13), "celesta": with_program(glockenspiel, 8),
          "guitar": with_program(harpsichord, 24)}


def main():
    if len(sys.argv) != 2:
        print("usage: corpus_midi.py OUTDIR", file=sys.stderr)
        return 2
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, make in PIECES.items():
        write_midi(os.path.join(out, name + ".mid"), make())
    return 0


if __name__ == "__main__":
    sys.exit(main())
