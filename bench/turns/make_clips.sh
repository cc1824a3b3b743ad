#!/usr/bin/env bash
# Speaks the turns benchmark's sentences with espeak-ng into CLIPS: sN-turn-K.wav and
# sN-reply-K.wav for speakers 1 to 3, each speaker with a voice, pitch and pace of its own.
#
#   bench/turns/make_clips.sh CLIPS
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: make_clips.sh CLIPS" >&2; exit 2; }
clips=$1
command -v espeak-ng >/dev/null || { echo "make_clips.sh: espeak-ng is needed (apt-get install espeak-ng)" >&2; exit 1; }
mkdir -p -- "$clips"

voices=("en-us" "en-gb" "en-us+f3")
pitches=(35 55 75)
paces=(160 150 170)

turns=(
  "Well, I think we should look at the numbers again before we decide. The second quarter was better than we hoped."
  "Let me put it another way. If the supplier is late again, the whole schedule moves by a month."
  "I spoke to the team yesterday. They are happy with the plan, but they want more time for testing."
  "That is a fair point. We could split the release in two, and ship the smaller part first."
  "The budget is the real question here. Nobody has said who pays for the extra staff."
  "I would rather not promise a date today. Give me a week, and I will come back with a proper estimate."
  "We tried that last year and it did not work. The customers simply did not read the notes."
  "Fine. Then let us write it down, send it round this afternoon, and talk again on Monday."
  "Another thing: the new office opens in March, so half of us will be moving at the worst possible time."
  "Honestly, the simplest answer is to hire two more people and stop arguing about it."
)
replies=("Yes, exactly." "Right." "I see." "No, no." "Good point." "Sure.")

for s in 1 2 3; do
  voice=${voices[s - 1]} pitch=${pitches[s - 1]} pace=${paces[s - 1]}
  k=0
  # Each speaker says the sentences in its own order, so no two channels say the same thing at once.
  for i in $(seq 0 $((${#turns[@]} - 1))); do
    k=$((k + 1))
    espeak-ng -v "$voice" -p "$pitch" -s "$pace" -w "$clips/s$s-turn-$k.wav" -- "${turns[(i + 3 * s) % ${#turns[@]}]}"
  done
  k=0
  for i in $(seq 0 $((${#replies[@]} - 1))); do
    k=$((k + 1))
    espeak-ng -v "$voice" -p "$pitch" -s "$pace" -w "$clips/s$s-reply-$k.wav" -- "${replies[(i + s) % ${#replies[@]}]}"
  done
done
