#!/usr/bin/env bash
# Builds the listening-test corpus for bench/quality.sh from Debian packages.
#
#   bash bench/corpus.sh [DIR]
#
# DIR defaults to $ZOLVAN_CORPUS, else out/corpus in the project. Installs the
# packages it needs (scripts/install_deps.sh), then writes 43 items of 6-18 s,
# 16-bit PCM WAVE, in two halves.
#
# The tuning half: the 20 items every setting of the tuned strategy was
# chosen on, at 44.1 kHz (stereo; mono for speech, the glockenspiel and the
# pitch pipe):
#   music     excerpts of game music shipped by Debian: six Ogg Vorbis tracks
#             (hyperrogue-music, encoded at about 300-480 kbit/s, so their top
#             octave is already cut near 16-19 kHz; frozen-bubble-data), three
#             MP3 tracks (asc-music) and two tracker modules rendered with xmp
#             (pingus-data, fb-music-high: no earlier lossy coding)
#   solo      MIDI written by bench/corpus_midi.py, rendered by fluidsynth with
#             the FluidR3 General MIDI soundfont (fluid-soundfont-gm):
#             glockenspiel, harpsichord, piano, orchestra, castanets
#   speech    the recorded announcements of alsa-utils
#             (/usr/share/sounds/alsa/*.wav, a male voice), joined
#   signals   sox synth: a logarithmic sine sweep, pink noise with pulses, a
#             chromatic pitch pipe
# The held-out half: 23 items that no setting has seen, at 32, 44.1 and
# 48 kHz:
#   solo      the same MIDI pieces and three more (xylophone, celesta, nylon
#             guitar) through two other soundfonts (timgm6mb-soundfont,
#             musescore-general-soundfont)
#   speech    a female voice (asterisk-core-sounds-en-wav), a Canadian French
#             voice (asterisk-core-sounds-fr-wav), both recorded at 8 kHz, and
#             espeak-ng's synthetic voice
#   music     four excerpts of extremetuxracer-data's Ogg Vorbis tracks
#   levels    quiet versions (-30 and -35 dBFS peak) of a piano and a
#             harpsichord, and a loud (compressed to 0 dBFS) and a quiet
#             version of one game-music excerpt
#   signals   a 997 Hz tone at -10 dBFS, pink noise at 48 kHz
# The rule of the split: an item is held out when it came after the first 20,
# so the held-out figures grade material the settings were not fitted to.
# Every item is peak-normalised (to -1 dBFS unless its level is the point;
# TPDF dither with a fixed seed), so the same packages give the same bytes.
# DIR/corpus.txt lists each item's source, DIR/halves.txt its half; DIR/READY
# is written last. A DIR that already holds READY and all items is left as
# it is.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-${ZOLVAN_CORPUS:-$root/out/corpus}}"

TUNING=(march_tracker pop_tracker rock_ogg desert_ogg jungle_ogg glockenspiel harpsichord piano
        orchestra castanets speech sweep pinknoise_pulses pitchpipe
        fb_main1p_ogg fb_main2p_ogg fb_intro_ogg asc_frontiers_mp3 asc_machine_wars_mp3 asc_strike_mp3)
HELD_OUT=(harpsichord_tim harpsichord_msg48 glockenspiel_tim glockenspiel_msg48 piano_msg48 orchestra_msg
          castanets_tim xylophone_msg celesta_tim guitar_tim32 piano_msg48_quiet harpsichord_msg48_quiet
          speech_en_female speech_fr32 speech_espeak48
          etr_calmrace etr_race1_48 etr_freezingpoint32 etr_credits etr_spunky_loud etr_spunky_quiet
          tone997 pinknoise48)
ITEMS=("${TUNING[@]}" "${HELD_OUT[@]}")

complete=1
[ -f "$dir/READY" ] && [ -f "$dir/halves.txt" ] || complete=0
for item in "${ITEMS[@]}"; do [ -f "$dir/$item.wav" ] || complete=0; done
if [ "$complete" -eq 1 ]; then
  echo "corpus: $dir is complete (${#ITEMS[@]} items)"
  exit 0
fi

# Not used on purpose: wesnoth-1.16-music, nexuiz-music, drascula-music and
# fillets-ng-data-cs are kept for an independent check with other material.
bash "$root/scripts/install_deps.sh" sox libsox-fmt-all xmp fluidsynth fluid-soundfont-gm \
  alsa-utils hyperrogue-music pingus-data fb-music-high frozen-bubble-data asc-music python3 \
  timgm6mb-soundfont musescore-general-soundfont extremetuxracer-data asterisk-core-sounds-en-wav \
  asterisk-core-sounds-fr-wav espeak-ng

mkdir -p "$dir"
rm -f "$dir/READY"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
SOX=(sox -R -V1)                     # -R: dither with a repeatable seed
FINISH=(-b 16 -e signed-integer -r 44100)
: >"$tmp/corpus.txt"

note() { printf '%-18s %-6s %s\n' "$1" "$2" "$3" >>"$tmp/corpus.txt"; }

# excerpt SRC NAME START LEN CHANNELS [RATE [PEAK_DB]]: a fade-framed cut,
# resampled (default 44100 Hz), normalised (default -1 dBFS).
excerpt() {
  local src=$1 name=$2 start=$3 len=$4 ch=$5 rate=${6:-44100} peak=${7:--1}
  "${SOX[@]}" "$src" -b 16 -e signed-integer -r "$rate" -c "$ch" "$dir/$name.wav" trim "$start" "$len" \
    rate -v "$rate" fade t 0.05 "$len" 0.05 gain -n "$peak"
}

# --- music ---
hr=/usr/share/hyperrogue/music
excerpt "$hr/hr3-hell.ogg" rock_ogg 14 15 2
note rock_ogg hyperrogue-music "hr3-hell.ogg 14-29 s: dense rock, distorted guitar and drums"
excerpt "$hr/hr3-desert.ogg" desert_ogg 20 15 2
note desert_ogg hyperrogue-music "hr3-desert.ogg 20-35 s: plucked strings and percussion"
excerpt "$hr/hr3-jungle.ogg" jungle_ogg 20 15 2
note jungle_ogg hyperrogue-music "hr3-jungle.ogg 20-35 s: steady tonal ostinato"

xmp -q -f 44100 -t 40 -o "$tmp/march.wav" /usr/share/games/pingus/data/music/goin_march.it
excerpt "$tmp/march.wav" march_tracker 8 15 2
note march_tracker pingus-data "goin_march.it (xmp) 8-23 s: march, sampled brass and snare"
xmp -q -f 44100 -t 40 -o "$tmp/pop.wav" /usr/share/games/frozen-bubble/snd/frozen-mainzik-2p.xm
excerpt "$tmp/pop.wav" pop_tracker 10 15 2
note pop_tracker fb-music-high "frozen-mainzik-2p.xm (xmp) 10-25 s: synth pop"

fb=/usr/share/games/frozen-bubble/snd
excerpt "$fb/frozen-mainzik-1p.ogg" fb_main1p_ogg 107 15 2
note fb_main1p_ogg frozen-bubble-data "frozen-mainzik-1p.ogg 107-122 s: synth pop, drums"
excerpt "$fb/frozen-mainzik-2p.ogg" fb_main2p_ogg 61 15 2
note fb_main2p_ogg frozen-bubble-data "frozen-mainzik-2p.ogg 61-76 s: synth pop (pop_tracker's tune, other part)"
excerpt "$fb/introzik.ogg" fb_intro_ogg 65 15 2
note fb_intro_ogg frozen-bubble-data "introzik.ogg 65-80 s: synth melody and pads"
asc=/usr/share/games/asc/music
excerpt "$asc/frontiers.mp3" asc_frontiers_mp3 146 15 2
note asc_frontiers_mp3 asc-music "frontiers.mp3 146-161 s: orchestral score"
excerpt "$asc/machine_wars.mp3" asc_machine_wars_mp3 96 15 2
note asc_machine_wars_mp3 asc-music "machine_wars.mp3 96-111 s: electronic, heavy drums"
excerpt "$asc/time_to_strike.mp3" asc_strike_mp3 108 15 2
note asc_strike_mp3 asc-music "time_to_strike.mp3 108-123 s: rock, drums and guitars"
# --- solo instruments and orchestra through fluidsynth ---
sf2=/usr/share/sounds/sf2/FluidR3_GM.sf2
python3 "$root/bench/corpus_midi.py" "$tmp/midi"
render() {  # render NAME LEN CHANNELS
  fluidsynth -ni -q -r 44100 -g 0.5 -F "$tmp/$1.wav" "$sf2" "$tmp/midi/$1.mid" >/dev/null
  excerpt "$tmp/$1.wav" "$1" 0 "$2" "$3"
}
render glockenspiel 15 1
note glockenspiel fluidsynth "GM 10 Glockenspiel, single strikes between rests (mono)"
render harpsichord 15 2
note harpsichord fluidsynth "GM 7 Harpsichord, broken chords in sixteenths"
render piano 15 2
note piano fluidsynth "GM 1 Grand Piano, chorale with pedal, pp to ff"
render orchestra 18 2
note orchestra fluidsynth "strings, horn, flute, contrabass, timpani; crescendo, timpani roll"
render castanets 14 2
note castanets fluidsynth "GM drum kit: castanets (key 85), claps, wood block"

# --- speech: real recordings ---
parts=()
for f in Front_Center Front_Left Front_Right Rear_Center Rear_Left Rear_Right Side_Left Side_Right; do
  "${SOX[@]}" "/usr/share/sounds/alsa/$f.wav" -r 44100 -c 1 "$tmp/s_$f.wav" rate -v 44100 pad 0 0.3
  parts+=("$tmp/s_$f.wav")
done
"${SOX[@]}" "${parts[@]}" "${FINISH[@]}" -c 1 "$dir/speech.wav" gain -n -1
note speech alsa-utils "/usr/share/sounds/alsa/{Front,Rear,Side}_*.wav joined: male voice (mono)"

# --- test signals ---
"${SOX[@]}" -n "${FINISH[@]}" -c 2 "$dir/sweep.wav" synth 14 sine 20/20000 fade t 0.05 14 0.05 gain -n -3
note sweep sox "logarithmic sine sweep 20 Hz - 20 kHz, -3 dBFS, identical channels"

"${SOX[@]}" -n -r 44100 -c 2 -b 16 "$tmp/pink.wav" synth 14 pinknoise gain -n -22
"${SOX[@]}" -n -r 44100 -c 2 -b 16 "$tmp/burst.wav" synth 0.004 whitenoise gain -n -3 pad 0 0.496
"${SOX[@]}" "$tmp/burst.wav" "$tmp/pulses.wav" pad 0.25 0 repeat 27
"${SOX[@]}" -m "$tmp/pink.wav" "$tmp/pulses.wav" "${FINISH[@]}" "$dir/pinknoise_pulses.wav" trim 0 14 gain -n -1
note pinknoise_pulses sox "pink noise at -22 dBFS with 4 ms white bursts twice a second (stereo, uncorrelated)"

notes=()
for semitone in $(seq 0 12); do
  f=$(awk -v s="$semitone" 'BEGIN { printf "%.3f", 440 * 2 ^ ((s - 9) / 12) }')  # C4 upwards
  "${SOX[@]}" -n -r 44100 -c 1 -b 16 "$tmp/p$semitone.wav" synth 0.95 square "$f" sine "$f" \
    remix 1,2 lowpass 6000 tremolo 5.5 8 fade t 0.04 0.95 0.06 pad 0 0.1
  notes+=("$tmp/p$semitone.wav")
done
"${SOX[@]}" "${notes[@]}" "${FINISH[@]}" -c 1 "$dir/pitchpipe.wav" gain -n -6
note pitchpipe sox "pitch pipe: chromatic C4-C5 at -6 dBFS peak, reed-like square+sine, vibrato, 1 s each (mono)"

# ===== The held-out half =====
tim=/usr/share/sounds/sf2/TimGM6mb.sf2
msg=/usr/share/sounds/sf3/MuseScore_General.sf3
render_with() {  # render_with SOUNDFONT PIECE NAME LEN CHANNELS RATE [PEAK_DB]
  fluidsynth -ni -q -r "$6" -g 0.5 -F "$tmp/$3.wav" "$1" "$tmp/midi/$2.mid" >/dev/null
  excerpt "$tmp/$3.wav" "$3" 0 "$4" "$5" "$6" "${7:--1}"
}
render_with "$tim" harpsichord harpsichord_tim 15 2 44100
note harpsichord_tim timgm6mb-soundfont "GM 7 Harpsichord, broken chords in sixteenths"
render_with "$msg" harpsichord harpsichord_msg48 15 2 48000
note harpsichord_msg48 musescore-general-soundfont "GM 7 Harpsichord, broken chords (48 kHz)"
render_with "$tim" glockenspiel glockenspiel_tim 15 1 44100
note glockenspiel_tim timgm6mb-soundfont "GM 10 Glockenspiel, single strikes between rests (mono)"
render_with "$msg" glockenspiel glockenspiel_msg48 15 1 48000
note glockenspiel_msg48 musescore-general-soundfont "GM 10 Glockenspiel (mono, 48 kHz)"
render_with "$msg" piano piano_msg48 15 2 48000
note piano_msg48 musescore-general-soundfont "GM 1 Grand Piano, chorale with pedal, pp to ff (48 kHz)"
render_with "$msg" orchestra orchestra_msg 18 2 44100
note orchestra_msg musescore-general-soundfont "strings, horn, flute, contrabass, timpani"
render_with "$tim" castanets castanets_tim 14 2 44100
note castanets_tim timgm6mb-soundfont "GM drum kit: castanets, claps, wood block"
render_with "$msg" xylophone xylophone_msg 15 2 44100
note xylophone_msg musescore-general-soundfont "GM 14 Xylophone, the glockenspiel's tune"
render_with "$tim" celesta celesta_tim 15 1 44100
note celesta_tim timgm6mb-soundfont "GM 9 Celesta, the glockenspiel's tune (mono)"
render_with "$tim" guitar guitar_tim32 15 2 32000
note guitar_tim32 timgm6mb-soundfont "GM 25 Nylon guitar, the harpsichord's pattern (32 kHz)"
render_with "$msg" piano piano_msg48_quiet 15 2 48000 -30
note piano_msg48_quiet musescore-general-soundfont "piano_msg48 at -30 dBFS peak"
render_with "$msg" harpsichord harpsichord_msg48_quiet 15 2 48000 -35
note harpsichord_msg48_quiet musescore-general-soundfont "harpsichord_msg48 at -35 dBFS peak"

# speech: join prompts to about 12 s, short pauses between them
join_speech() {  # join_speech NAME RATE FILE...
  local name=$1 rate=$2
  shift 2
  local parts=() i=0
  for f in "$@"; do
    "${SOX[@]}" "$f" -r "$rate" -c 1 -b 16 "$tmp/sp_$i.wav" rate -v "$rate" pad 0 0.25
    parts+=("$tmp/sp_$i.wav")
    i=$((i + 1))
  done
  "${SOX[@]}" "${parts[@]}" -b 16 -e signed-integer -r "$rate" -c 1 "$dir/$name.wav" trim 0 12 gain -n -1
}
en=/usr/share/asterisk/sounds/en_US_f_Allison
join_speech speech_en_female 44100 "$en"/conf-getpin.wav "$en"/vm-intro.wav "$en"/conf-onlyperson.wav \
  "$en"/vm-options.wav "$en"/agent-loginok.wav "$en"/vm-goodbye.wav
note speech_en_female asterisk-core-sounds-en-wav "female US English prompts, 8 kHz recordings joined (mono)"
fr=/usr/share/asterisk/sounds/fr_CA_f_June
join_speech speech_fr32 32000 "$fr"/conf-getpin.wav "$fr"/vm-intro.wav "$fr"/conf-onlyperson.wav \
  "$fr"/vm-options.wav "$fr"/agent-loginok.wav "$fr"/vm-goodbye.wav
note speech_fr32 asterisk-core-sounds-fr-wav "Canadian French prompts, 8 kHz recordings joined (mono, 32 kHz)"
espeak-ng -w "$tmp/espeak.wav" "The quick brown fox jumps over the lazy dog. She sells sea shells by the \
sea shore, and the shells she sells are surely sea shells. Peter Piper picked a peck of pickled peppers."
"${SOX[@]}" "$tmp/espeak.wav" -b 16 -e signed-integer -r 48000 -c 1 "$dir/speech_espeak48.wav" \
  rate -v 48000 trim 0 12 gain -n -1
note speech_espeak48 espeak-ng "synthetic English voice (mono, 48 kHz)"

# game music
etr=/usr/share/games/etr/music
excerpt "$etr/calmrace-ks.ogg" etr_calmrace 30 15 2
note etr_calmrace extremetuxracer-data "calmrace-ks.ogg 30-45 s"
excerpt "$etr/race1-jt.ogg" etr_race1_48 20 15 2 48000
note etr_race1_48 extremetuxracer-data "race1-jt.ogg 20-35 s (48 kHz)"
excerpt "$etr/freezingpoint.ogg" etr_freezingpoint32 40 15 2 32000
note etr_freezingpoint32 extremetuxracer-data "freezingpoint.ogg 40-55 s (32 kHz)"
excerpt "$etr/credits1-cp.ogg" etr_credits 20 15 2
note etr_credits extremetuxracer-data "credits1-cp.ogg 20-35 s"
"${SOX[@]}" "$etr/spunkyrace-ks.ogg" -b 16 -e signed-integer -r 44100 -c 2 "$dir/etr_spunky_loud.wav" \
  trim 30 15 rate -v 44100 compand 0.005,0.1 -60,-60,-30,-10,0,-3 fade t 0.05 15 0.05 gain -n 0
note etr_spunky_loud extremetuxracer-data "spunkyrace-ks.ogg 30-45 s, compressed, 0 dBFS peak (loud)"
excerpt "$etr/spunkyrace-ks.ogg" etr_spunky_quiet 30 15 2 44100 -30
note etr_spunky_quiet extremetuxracer-data "spunkyrace-ks.ogg 30-45 s at -30 dBFS peak (quiet)"

# signals
"${SOX[@]}" -n -b 16 -e signed-integer -r 44100 -c 2 "$dir/tone997.wav" synth 10 sine 997 \
  fade t 0.05 10 0.05 gain -n -10
note tone997 sox "997 Hz sine at -10 dBFS, identical channels"
"${SOX[@]}" -n -b 16 -e signed-integer -r 48000 -c 2 "$dir/pinknoise48.wav" synth 10 pinknoise gain -n -6
note pinknoise48 sox "pink noise, uncorrelated channels, -6 dBFS peak (48 kHz)"

for item in "${ITEMS[@]}"; do
  [ -f "$dir/$item.wav" ] || { echo "corpus: $item.wav was not made" >&2; exit 1; }
done
{ for item in "${TUNING[@]}"; do echo "$item tuning"; done
  for item in "${HELD_OUT[@]}"; do echo "$item held-out"; done; } >"$dir/halves.txt"
mv "$tmp/corpus.txt" "$dir/corpus.txt"
touch "$dir/READY"
echo "corpus: ${#ITEMS[@]} items in $dir"
