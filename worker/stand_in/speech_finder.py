"""Where the speech of a recording is, and the pieces the recogniser decodes it in.

The recogniser's own voice detection is off (it would drop frames and with them
the audio's time line), so the sound worth decoding is found here: stretches
louder than the recording's background, searched over the whole recording, so
that a sentence is decoded whole wherever the recording's 30-second clips are
cut. Decoding only those keeps the recogniser from hearing words in silence and
spares the CPU of decoding it.

Each stretch is decoded with a quarter of a second of sound on either side and
up to a second of the pause after it: the decoder ends an utterance more surely
in noise when the pause that follows is part of it. What it hears in that pause
is noise taken for words, or the last word drawn out: only the words that begin
in a stretch count, and none runs on past it. In heavy steady noise the
decoder's noise and channel estimates need longer utterances still, so there
the stretches are decoded together, in pieces of up to 30 seconds, as whole
clips were. A piece that would be longer is cut at its quietest moment, in a
pause.
"""

import array
import bisect
import math
import operator
import sys
from typing import NamedTuple

SAMPLE_RATE = 16000
WINDOW = SAMPLE_RATE // 100  # levels are measured in 10 ms windows
QUIETEST_SHARE = 0.10        # the noise floor is the level of the recording's quietest tenth...
LOUDER_THAN_FLOOR = 1.6      # ...and sound is this many times louder (about 4 dB): soft speech in
                             # steady noise is no louder than that, and the noise itself varies far less
LOUD_ENOUGH = 60.0           # RMS of 16-bit samples (about -55 dBFS): below it, nothing is speech
BRIDGED_GAP = 0.3            # quiet gaps shorter than this (seconds) stay inside a stretch
SHORTEST_SOUND = 0.1         # a click shorter than this is not decoded
LEAD = 0.25                  # seconds kept on either side of a stretch's sound, so soft onsets are not cut
TAIL = 1.0                   # seconds of the pause after a stretch decoded with it
NOISY = 8.0                  # the loud tenth of the sound under this many times the floor (18 dB): heavy noise
LONGEST_PIECE = 30.0         # seconds
QUIET_SPAN = 0.2             # a long piece is cut in the middle of its quietest span of this length


def samples_of(pcm):
    """16-bit little-endian samples as an array of numbers."""
    samples = array.array("h")
    samples.frombytes(pcm[:len(pcm) - len(pcm) % 2])
    if sys.byteorder != "little":
        samples.byteswap()
    return samples


def window_levels(samples):
    """RMS of each whole 10 ms window."""
    levels = []
    for first in range(0, len(samples) - WINDOW + 1, WINDOW):
        window = samples[first:first + WINDOW]
        levels.append(math.sqrt(sum(map(operator.mul, window, window)) / WINDOW))
    return levels


def _stretches(levels, threshold):
    """Runs of windows at or above the threshold, quiet gaps under BRIDGED_GAP
    bridged, clicks dropped, each widened by LEAD and merged where they meet:
    (first window, end window) pairs."""
    bridged = round(BRIDGED_GAP * 100)
    runs = []  # [first, last, loud windows]
    for index, level in enumerate(levels):
        if level < threshold:
            continue
        if runs and index - runs[-1][1] <= bridged:
            runs[-1][1] = index
            runs[-1][2] += 1
        else:
            runs.append([index, index, 1])
    lead = round(LEAD * 100)
    stretches = []
    for first, last, loud in runs:
        if loud < SHORTEST_SOUND * 100:
            continue
        start, end = max(0, first - lead), min(len(levels), last + 1 + lead)
        if stretches and start <= stretches[-1][1]:
            stretches[-1] = (stretches[-1][0], end)
        else:
            stretches.append((start, end))
    return stretches


def _is_noisy(levels, stretches, floor, threshold):
    """Whether the loud tenth of the stretches' sound is within NOISY times the floor."""
    loud = sorted(level for start, end in stretches for level in levels[start:end] if level >= threshold)
    return bool(loud) and loud[int(len(loud) * 0.9)] < floor * NOISY


def _grouped(stretches):
    """Neighbouring stretches taken together while they span at most LONGEST_PIECE."""
    longest = round(LONGEST_PIECE * 100)
    groups = []
    for start, end in stretches:
        if groups and end - groups[-1][0] <= longest:
            groups[-1] = (groups[-1][0], end)
        else:
            groups.append((start, end))
    return groups


def _with_tails(pieces, total):
    """Each piece run on into the pause after it, up to TAIL or the next piece."""
    tail = round(TAIL * 100)
    following = [start for start, _ in pieces[1:]] + [total]
    return [(start, min(after, end + tail)) for (start, end), after in zip(pieces, following)]


def _cut_long(piece, levels):
    """A piece longer than LONGEST_PIECE cut, again and again, in the middle of
    the quietest QUIET_SPAN of its second quarter-minute."""
    longest, span = round(LONGEST_PIECE * 100), round(QUIET_SPAN * 100)
    start, end = piece
    cuts = []
    while end - start > longest:
        first = start + longest // 2
        sums = {at: sum(levels[at:at + span]) for at in range(first, start + longest - span + 1)}
        cut = min(sums, key=sums.get) + span // 2
        cuts.append((start, cut))
        start = cut
    cuts.append((start, end))
    return cuts


class Plan(NamedTuple):
    """How to decode a recording: the pieces to decode, in order, and the
    stretches of sound in them (taken together where they are decoded
    together), each as (first sample, end sample) pairs."""
    pieces: list
    speech: list

    def placed(self, words):
        """The words that begin in a stretch of sound, none running on past its
        end: in the pause after a stretch the decoder takes noise for words, or
        draws the last word out over it."""
        kept = []
        for word in words:
            at = word.start * SAMPLE_RATE
            index = bisect.bisect_right(self.speech, (at, math.inf)) - 1
            if index >= 0 and at < self.speech[index][1] - LEAD * SAMPLE_RATE:
                kept.append(word._replace(end=min(word.end, self.speech[index][1] / SAMPLE_RATE)))
        return kept


def decoding_plan(pcm):
    """The plan for 16 kHz mono 16-bit samples; nothing to decode in silence or steady sound."""
    samples = samples_of(pcm)
    levels = window_levels(samples)
    if not levels:
        return Plan([], [])
    floor = sorted(levels)[int(len(levels) * QUIETEST_SHARE)]
    threshold = max(LOUD_ENOUGH, floor * LOUDER_THAN_FLOOR)
    stretches = _stretches(levels, threshold)
    groups = _grouped(stretches) if _is_noisy(levels, stretches, floor, threshold) else stretches
    pieces = [cut for piece in _with_tails(groups, len(levels)) for cut in _cut_long(piece, levels)]
    # The last window may be a partial one that has no level: a span that
    # reaches the end of the levels reaches the end of the samples.
    in_samples = lambda spans: [(start * WINDOW, len(samples) if end == len(levels) else end * WINDOW)
                                for start, end in spans]
    return Plan(in_samples(pieces), in_samples(groups))
