"""Audio files and the sound of videos: 30-second clips, and the transcript of
the speech in them (speech_recognizer.py)."""

import os
import wave

from speech_recognizer import DESCRIPTION as RECOGNISER, SpeechFailed, SpeechUnavailable, Word, shared_recognizer
from stand_in.evidence import WorkerError, artifact_path, base_coverage, clock, count, item, log
from stand_in.tools import media_causes, plain_error, probe, run_tool, tool


MEDIA_SECONDS = 240.0
AUDIO_CLIP_SECONDS = 30.0
TRANSCRIPT_PAUSE_SECONDS = 0.5
TRANSCRIPT_MAX_SECONDS = 15.0
NO_TRANSCRIPT = "No transcript: speech transcription is not available on this machine."
NOTHING_HEARD = "No transcript: no speech was recognised in this clip."
CLIP_FAILED = "No transcript: speech recognition failed on this clip."
NO_SOUND = "Cannot read the audio of this file: it holds no sound (the recording is empty)."

AUDIO_EXTENSIONS = {"wav", "mp3", "m4a", "ogg", "flac"}


class ClipTranscriber:
    """Runs the process's speech recogniser over the audio clips of one source
    and keeps count, so that the coverage's `transcription` says what ran."""

    def __init__(self):
        self.recognizer, self.problem = shared_recognizer()
        self.clips = self.recognised = self.failed = self.segments = 0
        self.failure = None

    def clip_words(self, wav, offset):
        """The words recognised in a 16 kHz mono WAV clip that starts `offset`
        seconds into the source, with their times in the source; None when the
        clip could not be transcribed (the reason is kept for the coverage)."""
        self.clips += 1
        if self.recognizer is None:
            return None
        try:
            words = self.recognizer.words_in_wav(wav)
        except SpeechFailed as error:
            log(f"speech recognition failed on {os.path.basename(wav)}: {error}")
            self.failed += 1
            self.failure = error
            return None
        if words:
            self.recognised += 1
        return [Word(word.text, offset + word.start, offset + word.end) for word in words]

    def missing_reason(self, words):
        """Why a clip that gave these words (None: not transcribed) has no transcript."""
        if words is None:
            return NO_TRANSCRIPT if isinstance(self.problem, SpeechUnavailable) else CLIP_FAILED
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


def speech_stretches(words):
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


def transcript_items(words, clip_end):
    """One "transcript" item per stretch of speech, timed by its words (never past
    the clip's end). A transcript has no artifact: its clip item holds the sound."""
    segments = []
    for stretch in speech_stretches(words):
        text = " ".join(word.text for word in stretch)
        segments.append(item("transcript", text, start=stretch[0].start, end=min(stretch[-1].end, clip_end)))
    return segments


def clip_seconds(wav):
    """How many seconds of sound a WAV clip holds: 0 for a missing or unreadable
    file, or one with a header and no samples (ffmpeg writes one for a source
    without sound)."""
    try:
        with wave.open(wav, "rb") as clip:
            return clip.getnframes() / clip.getframerate()
    except (OSError, EOFError, wave.Error, ZeroDivisionError):
        return 0.0


def audio_clips(path, directory, title, duration, transcriber, prefix="audio"):
    """WAV clips (16 kHz mono) of 30 seconds over the first 240 seconds, each
    described by its times, and the transcript segments of the speech in them;
    returns (items, processed_until)."""
    limit = min(duration, MEDIA_SECONDS) if duration else MEDIA_SECONDS
    segments, until, start, index = [], 0.0, 0.0, 0
    while start < limit:
        length = min(AUDIO_CLIP_SECONDS, limit - start)
        target = artifact_path(directory, f"{prefix}-{index:03d}.wav")
        status, _, err = run_tool(["ffmpeg", "-nostdin", "-v", "error", "-y", "-ss", f"{start:.3f}", "-t",
                                   f"{length:.3f}", "-i", path, "-vn", "-ac", "1", "-ar", "16000",
                                   "-c:a", "pcm_s16le", target])
        heard = clip_seconds(target) if status == 0 else None
        if not heard:
            if os.path.exists(target):
                os.remove(target)
            if index == 0 and status != 0:
                raise WorkerError(plain_error("Cannot read the audio of this file", "ffmpeg", err,
                                              media_causes("audio file"), path))
            if index == 0:
                raise WorkerError(NO_SOUND)
            break
        # Without a known duration the clip itself tells where the sound ends.
        end = start + (length if duration else min(length, heard))
        description = f"Audio of {title} from {clock(start)} to {clock(end)}."
        words = transcriber.clip_words(target, start)
        spoken = transcript_items(words or [], end)
        transcriber.segments += len(spoken)
        # The words are indexed once, in the transcript items; a clip without
        # any says why.
        text = description if spoken else f"{description} {transcriber.missing_reason(words)}"
        segments.append(item("audio", text, start=start, end=end, artifact=target))
        segments.extend(spoken)
        until, start, index = end, end, index + 1
    return segments, until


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
    transcriber = ClipTranscriber()
    segments, until = audio_clips(path, directory, title, duration, transcriber)
    coverage["transcription"] = transcriber.report(coverage["notes"])
    coverage["duration"] = duration if duration is not None else until
    coverage["processed_until"] = until
    return segments, coverage
