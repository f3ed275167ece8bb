"""Audio files and the sound of videos: 30-second clips that hold the sound, and
transcript items for the speech heard over the whole recording
(speech_recognizer.py)."""

import wave

from stand_in.evidence import WorkerError, artifact_path, base_coverage, clock, count, item, log
from stand_in.speech_recognizer import DESCRIPTION as RECOGNISER, SAMPLE_RATE, SpeechFailed, SpeechUnavailable, shared_recognizer
from stand_in.tools import media_causes, plain_error, probe, run_tool, tool


MEDIA_SECONDS = 240.0  # reported by the engine's capabilities tool (media_processed_seconds)
AUDIO_CLIP_SECONDS = 30.0
TRANSCRIPT_PAUSE_SECONDS = 0.5
TRANSCRIPT_MAX_SECONDS = 15.0
BYTES_PER_SECOND = 2 * SAMPLE_RATE  # 16-bit mono
# A file whose sound ends this many seconds before the duration its header
# claims holds less than it says (a cut download, a broken copy).
ENDS_EARLY_SECONDS = 1.0
NO_TRANSCRIPT = "No transcript: speech transcription is not available on this machine."
NOTHING_HEARD = "No transcript: no speech was recognised in this clip."
CLIP_FAILED = "No transcript: speech recognition failed on this clip."
NO_SOUND = "Cannot read the audio of this file: it holds no sound (the recording is empty)."

AUDIO_EXTENSIONS = {"wav", "mp3", "m4a", "ogg", "flac"}


class Transcriber:
    """Runs the process's speech recogniser over the sound of one source and
    keeps count by clip, so that the coverage's `transcription` says what ran."""

    def __init__(self):
        self.recognizer, self.problem = shared_recognizer()
        self.clips = self.recognised = self.failed = self.segments = 0
        self.failure = None

    def hear(self, pcm):
        """The words heard in the source's samples, and the (start, end) of the
        stretches that could not be decoded; nothing without a recogniser."""
        if self.recognizer is None:
            return [], []
        try:
            words, failures = self.recognizer.hear(pcm)
        except SpeechFailed as error:
            words, failures = [], [(0.0, len(pcm) / BYTES_PER_SECOND, error)]
        for start, end, error in failures:
            log(f"speech recognition failed from {start:.2f} s to {end:.2f} s: {error}")
            self.failure = error
        return words, [(start, end) for start, end, _ in failures]

    def clip_heard(self, words, failed, start, end):
        """Counts a clip; returns why it has no speech, or None when words were heard in it."""
        self.clips += 1
        overlaps = lambda a, b: a < end and b > start
        if any(overlaps(word.start, word.end) for word in words):
            self.recognised += 1
            return None
        if self.recognizer is None:
            return NO_TRANSCRIPT if isinstance(self.problem, SpeechUnavailable) else CLIP_FAILED
        if any(overlaps(a, b) for a, b in failed):
            self.failed += 1
            return CLIP_FAILED
        return NOTHING_HEARD

    def report(self, notes):
        """The coverage's `transcription`; adds a note when recognition failed."""
        if isinstance(self.problem, SpeechUnavailable):
            return f"unavailable: {self.problem}, so audio is indexed without a transcript"
        if self.problem is not None or (self.clips and self.failed == self.clips):
            # The client shows "failed" as such: the reason goes to the notes.
            notes.append(f"Speech transcription failed: {self.problem or self.failure}.")
            return "failed"
        if not self.clips:
            return "not run: no audio clips were made"
        text = (f"{RECOGNISER}: speech recognised in {self.recognised} of {count(self.clips, 'clip')}, "
                f"{count(self.segments, 'transcript segment')}; "
                "accuracy is limited, so words may be wrong or missing")
        if self.failed:
            notes.append(f"Speech transcription failed on {count(self.failed, 'clip')}: {self.failure}.")
            text += f"; {count(self.failed, 'clip')} could not be decoded"
        return text


def transcript_groups(words):
    """Groups timed words into stretches of speech: a new stretch begins after a
    pause of TRANSCRIPT_PAUSE_SECONDS or more, or where the stretch would grow
    past TRANSCRIPT_MAX_SECONDS. Returns lists of words."""
    stretches = []
    for word in words:
        current = stretches[-1] if stretches else None
        if (current is None or word.start - current[-1].end >= TRANSCRIPT_PAUSE_SECONDS
                or word.end - current[0].start > TRANSCRIPT_MAX_SECONDS):
            stretches.append([word])
        else:
            current.append(word)
    return stretches


def transcript_items(words, sound_end):
    """One "transcript" item per stretch of speech, timed by its words (never past
    the end of the sound), wherever the clips are cut. A transcript has no
    artifact: the clips hold the sound."""
    segments = []
    for stretch in transcript_groups(words):
        text = " ".join(word.text for word in stretch)
        segments.append(item("transcript", text, start=stretch[0].start, end=min(stretch[-1].end, sound_end)))
    return segments


def decoded_sound(path, seconds):
    """The first `seconds` of the file's sound, decoded once, as 16 kHz mono
    16-bit little-endian samples. A file that breaks off partway gives the
    sound before the break."""
    status, out, err = run_tool(["ffmpeg", "-nostdin", "-v", "error", "-t", f"{seconds:.3f}", "-i", path,
                                 "-vn", "-ac", "1", "-ar", str(SAMPLE_RATE), "-f", "s16le", "-c:a", "pcm_s16le", "-"])
    pcm = out[:len(out) - len(out) % 2]
    if not pcm:
        if status != 0:
            raise WorkerError(plain_error("Cannot read the audio of this file", "ffmpeg", err,
                                          media_causes("audio file"), path))
        raise WorkerError(NO_SOUND)
    if status != 0:
        log(f"ffmpeg stopped after {len(pcm) / BYTES_PER_SECOND:.2f} s of sound: {err.decode('utf-8', 'replace')}")
    return pcm


def write_clips(pcm, directory):
    """The samples as WAV clips of AUDIO_CLIP_SECONDS (16 kHz mono): (start, end, path) each."""
    clips, step = [], int(AUDIO_CLIP_SECONDS * BYTES_PER_SECOND)
    for index, first in enumerate(range(0, len(pcm), step)):
        target = artifact_path(directory, f"audio-{index:03d}.wav")
        piece = pcm[first:first + step]
        with wave.open(target, "wb") as clip:
            clip.setnchannels(1)
            clip.setsampwidth(2)
            clip.setframerate(SAMPLE_RATE)
            clip.writeframes(piece)
        clips.append((first / BYTES_PER_SECOND, (first + len(piece)) / BYTES_PER_SECOND, target))
    return clips


def sound_items(path, directory, title, limit, transcriber):
    """The sound of the first `limit` seconds as 30-second clip items, each
    described by its times, and the transcript items of the speech heard over
    the whole of it, in order of time; returns (items, the seconds of sound)."""
    pcm = decoded_sound(path, limit)
    clips = write_clips(pcm, directory)
    until = clips[-1][1]
    words, failed = transcriber.hear(pcm)
    spoken = transcript_items(words, until)
    transcriber.segments += len(spoken)
    segments = []
    for start, end, target in clips:
        description = f"Audio of {title} from {clock(start)} to {clock(end)}."
        # The words are indexed once, in the transcript items; a clip without
        # any says why.
        missing = transcriber.clip_heard(words, failed, start, end)
        text = f"{description} {missing}" if missing else description
        segments.append(item("audio", text, start=start, end=end, artifact=target))
        segments.extend(segment for segment in spoken if start <= segment["start"] < end)
    return segments, until


def media_duration(claimed, until, limit, notes):
    """The coverage's `duration`: the one the file claims, unless its sound or
    pictures end well before it (and before the part that is indexed), when the
    file holds less than its header says and the notes say so."""
    if claimed is None:
        return until
    if until < limit - ENDS_EARLY_SECONDS:
        notes.append(f"The file ends at {clock(until)} although it claims {clock(claimed)}.")
        return until
    return claimed


def extract_audio(path, directory, title):
    coverage = base_coverage()
    if not tool("ffmpeg"):
        coverage["transcription"] = "unavailable: ffmpeg is not installed, so audio is indexed without a transcript"
        coverage["notes"].append("ffmpeg is not installed, so no audio clips were made.")
        return [item("audio", f"Audio {title}")], coverage
    duration = None
    if tool("ffprobe"):
        duration, kinds = probe(path, "Cannot read this audio file", "audio file")
        if "audio" not in kinds:
            raise WorkerError("Cannot read this audio file: it holds no audio stream.")
    limit = min(duration, MEDIA_SECONDS) if duration else MEDIA_SECONDS
    transcriber = Transcriber()
    segments, until = sound_items(path, directory, title, limit, transcriber)
    coverage["transcription"] = transcriber.report(coverage["notes"])
    coverage["duration"] = media_duration(duration, until, limit, coverage["notes"])
    coverage["processed_until"] = until
    return segments, coverage
