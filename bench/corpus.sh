#!/usr/bin/env bash
# Builds the listening-test corpus for bench/quality.sh from Debian packages.
#
#   bash bench/corpus.sh [DIR]
#
# DIR defaults to $ZOLVAN_CORPUS, else out/corpus in the project. Installs the
# packages it needs (scripts/install_deps.sh), then writes 20 items of 12-18 s,
# 16-bit PCM WAVE at 44.1 kHz (stereo; mono for speech, the glockenspiel and
# the pitch pipe):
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
# Every item is peak-normalised to -1 dBFS (TPDF dither with a fixed seed), so
# the same packages give the same bytes. DIR/corpus.txt lists each item's
# source; DIR/READY is written last. A DIR that already holds READY and all
# items is left as it is.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-${ZOLVAN_CORPUS:-$root/out/corpus}}"

ITEMS=(march_tracker pop_tracker rock_ogg desert_ogg jungle_ogg glockenspiel harpsichord piano
       orchestra castanets speech sweep pinknoise_pulses pitchpipe
       fb_main1p_ogg fb_main2p_ogg fb_intro_ogg asc_frontiers_mp3 asc_machine_wars_mp3 asc_strike_mp3)

complete=1
[ -f "$dir/READY" ] || complete=0
for item in "${ITEMS[@]}"; do [ -f "$dir/$item.wav" ] || complete=0; done
if [ "$complete" -eq 1 ]; then
  echo "corpus: $dir is complete (${#ITEMS[@]} items)"
  exit 0
fi

# Not used on purpose: wesnoth-1.16-music, nexuiz-music, drascula-music and
# fillets-ng-data-cs are kept for an independent check with other material.
bash "$root/scripts/install_deps.sh" sox libsox-fmt-all xmp fluidsynth fluid-soundfont-gm \
  alsa-utils hyperrogue-music pingus-data fb-music-high frozen-bubble-data asc-music python3

mkdir -p "$dir"
rm -f "$dir/READY"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
SOX=(sox -R -V1)                     # -R: dither with a repeatable seed
FINISH=(-b 16 -e signed-integer -r 44100)
: >"$tmp/corpus.txt"

note() { printf '%-18s %-6s %s\n' "$1" "$2" "$3" >>"$tmp/corpus.txt"; }

# excerpt SRC NAME START LEN CHANNELS: a fade-framed cut, resampled, normalised.
excerpt() {
  local src=$1 name=$2 start=$3 len=$4 ch=$5
  "${SOX[@]}" "$src" "${FINISH[@]}" -c "$ch" "$dir/$name.wav" trim "$start" "$len" \
    rate -v 44100 fade t 0.05 "$len" 0.05 gain -n -1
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

for item in "${ITEMS[@]}"; do
  [ -f "$dir/$item.wav" ] || { echo "corpus: $item.wav was not made" >&2; exit 1; }
done
mv "$tmp/corpus.txt" "$dir/corpus.txt"
touch "$dir/READY"
echo "corpus: ${#ITEMS[@]} items in $dir"
