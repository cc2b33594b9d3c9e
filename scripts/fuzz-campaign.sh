#!/usr/bin/env bash
# A fuzzing campaign on this machine: every fuzz target of the fuzz build, or
# the ones named, one after the other, each for SECONDS with N fuzzing
# processes (libFuzzer's fork mode when N > 1). The regression corpus of the
# target's surface seeds it; the inputs that add coverage are merged into
# CORPUS/<target>, a folder outside the repository that the next campaign
# starts from too. The report goes to REPORT: report.txt (per target: inputs
# run, inputs per wall-second and per processor-second, coverage, findings),
# a PNG of coverage over time per target, the logs and the finding inputs.
# With -f, the target FORK runs once more afterwards for SECONDS in fork mode
# with two processes, and its row (FORK-fork2) gives the inputs per
# wall-second that two processors reach.
#
#   scripts/fuzz-campaign.sh [-t SECONDS] [-j N] [-c CORPUS] [-o REPORT] [-b BUILD] [-f FORK] [TARGET...]
#
# TARGET is a binary name of the fuzz build (hob_list_fuzz, vpd_image_fuzz,
# ...) or a surface (hob-list). Without -b, the image targets come from the
# build without sanitizers (build-fuzz-images). Exits with 1 when a target
# found something.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=60 jobs=1 corpus=${FUZZ_CORPUS:-$HOME/board-fuzz-corpus} report="" build=$repo/build-fuzz fork_target=""
usage() {
  echo "usage: scripts/fuzz-campaign.sh [-t SECONDS] [-j N] [-c CORPUS] [-o REPORT] [-b BUILD] [-f FORK] [TARGET...]" >&2
  exit 2
}
while getopts "t:j:c:o:b:f:h" opt; do
  case $opt in
  t) seconds=$OPTARG ;;
  j) jobs=$OPTARG ;;
  c) corpus=$OPTARG ;;
  o) report=$OPTARG ;;
  b) build=$OPTARG ;;
  f) fork_target=$OPTARG ;;
  *) usage ;;
  esac
done
shift $((OPTIND - 1))
[[ $seconds =~ ^[1-9][0-9]*$ && $jobs =~ ^[1-9][0-9]*$ ]] || { echo "fuzz-campaign: -t and -j take whole numbers above 0" >&2; exit 2; }
report=${report:-$repo/build-fuzz/campaign-$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$corpus" "$report"
corpus=$(cd "$corpus" && pwd) report=$(cd "$report" && pwd)
case "$corpus/" in
"$repo"/*) echo "fuzz-campaign: the corpus folder $corpus lies inside the repository; give one outside it with -c" >&2; exit 2 ;;
esac
command -v gnuplot >/dev/null || { echo "fuzz-campaign: gnuplot is missing (scripts/install-deps.sh installs it)" >&2; exit 2; }

image_build=$build
if [ "$build" = "$repo/build-fuzz" ]; then
  image_build=$repo/build-fuzz-images
  for preset in fuzz fuzz-images; do
    (cd "$repo" && cmake --preset $preset >/dev/null && cmake --build --preset $preset >/dev/null)
  done
fi
# The binary of a target.
binary_of() {
  if [[ $1 == *_image_fuzz ]]; then echo "$image_build/$1"; else echo "$build/$1"; fi
}
# The binary name of a target given by binary or surface name; refuses one
# the builds do not have.
target_name() {
  local name=$1
  [[ $name == *_fuzz ]] || name="${name//-/_}_fuzz"
  [ -x "$(binary_of "$name")" ] || { echo "fuzz-campaign: no fuzz target $(binary_of "$name")" >&2; return 2; }
  echo "$name"
}
[ -z "$fork_target" ] || fork_target=$(target_name "$fork_target") || exit 2
targets=()
if [ $# -eq 0 ]; then
  for binary in "$build"/*_fuzz "$image_build"/*_image_fuzz; do
    name=$(basename "$binary")
    [ -x "$binary" ] && [ "$binary" = "$(binary_of "$name")" ] && [[ " ${targets[*]} " != *" $name "* ]] &&
      targets+=("$name")
  done
else
  for name in "$@"; do
    name=$(target_name "$name") || exit 2
    targets+=("$name")
  done
fi
[ ${#targets[@]} -gt 0 ] || { echo "fuzz-campaign: no fuzz targets in $build" >&2; exit 2; }

# The regression corpus of a target's surface: hob_list_fuzz and
# hob_list_image_fuzz both read fuzz/corpus/hob-list.
seed_folder() {
  local surface=${1%_fuzz}
  surface=${surface%_image}
  echo "$repo/fuzz/corpus/${surface//_/-}"
}

# Coverage lines of libFuzzer's log, "#N ... cov: C ft: F ...", stamped with
# the seconds since the start: "SECONDS INPUTS COV FT". An image target's
# lines have no "cov:" (its coverage is the images' blocks, as features):
# COV is "-" there.
stamp_progress() {
  local start=$EPOCHREALTIME line inputs features edges
  while IFS= read -r line; do
    printf '%s\n' "$line"
    [[ $line =~ ^#([0-9]+)[^0-9] ]] || continue
    inputs=${BASH_REMATCH[1]}
    [[ $line =~ [[:space:]]ft:\ ([0-9]+) ]] || continue
    features=${BASH_REMATCH[1]} edges=-
    [[ $line =~ [[:space:]]cov:\ ([0-9]+) ]] && edges=${BASH_REMATCH[1]}
    printf '%.1f %s %s %s\n' "$(bc <<<"$EPOCHREALTIME - $start")" "$inputs" "$edges" "$features" >&3
  done
}

plot() {
  local name=$1 jobs=$2 edges='"" using 1:3 axes x1y2 with lines title "covered edges"'
  local axis='set y2label "covered edges"; set y2tics'
  # An image target has features (its images' blocks) only.
  if awk '$3 == "-" { found = 1 } END { exit !found }' "$report/$name.progress"; then edges="" axis=""; fi
  gnuplot <<EOF
set terminal png size 800,480 noenhanced
set autoscale y
set autoscale y2
set offsets 0, 0, graph 0.05, graph 0.05
set output "$report/$name.png"
set title "$name: coverage over time ($jobs job(s))"
set xlabel "seconds"
set ylabel "features"
set ytics nomirror
$axis
set key bottom right
plot "$report/$name.progress" using 1:4 with lines title "features"${edges:+, $edges}
EOF
}

findings_total=0
summary=$report/report.txt
{
  echo "Fuzzing campaign of $(date -u +%Y-%m-%dT%H:%M:%SZ) on $(nproc) processors (load before: $(cut -d' ' -f1-3 /proc/loadavg))"
  echo "each target $seconds s with $jobs job(s); corpus $corpus; inputs per processor-second = inputs run / (user + sys seconds of the fuzzer and its workers)"
  echo
  printf '%-32s %10s %12s %12s %8s %9s %13s %10s %9s\n' target "inputs run" "per wall-s" "per proc-s" "edges" features "image blocks" "new inputs" findings
} >"$summary"

# One target's run: campaign NAME JOBS ROW, where ROW names its row of the
# report and its files.
campaign() {
  local name=$1 jobs=$2 row=$3
  local seeds fresh before options reads start status wall after last inputs edges features final user sys
  local per_wall per_cpu blocks found
  seeds=$(seed_folder "$name")
  fresh=$report/$row.corpus
  mkdir -p "$fresh" "$corpus/$name"
  before=$(find "$corpus/$name" -type f | wc -l)
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$report/$row-")
  [ "$name" = board_file_fuzz ] && options+=(-max_len=8192) || options+=(-max_len=4096)
  if [ "$jobs" -gt 1 ]; then
    options+=(-fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  fi
  reads=("$corpus/$name")
  [ -d "$seeds" ] && reads+=("$seeds")
  echo "fuzz-campaign: $name for $seconds s, $jobs job(s)" >&2
  start=$EPOCHREALTIME
  # libFuzzer writes new inputs into the first folder: a fresh one, merged below.
  set +e
  /usr/bin/time -f "%U %S" -o "$report/$row.time" "$(binary_of "$name")" "${options[@]}" "$fresh" "${reads[@]}" 2>&1 |
    stamp_progress >"$report/$row.log" 3>"$report/$row.progress"
  status=${PIPESTATUS[0]}
  set -e
  wall=$(bc <<<"scale=2; ($EPOCHREALTIME - $start) / 1")
  # Only the inputs that add coverage join the kept corpus.
  "$(binary_of "$name")" -merge=1 -timeout=10 -rss_limit_mb=2048 "$corpus/$name" "$fresh" >"$report/$row.merge.log" 2>&1 ||
    echo "fuzz-campaign: $name: merging the new inputs failed (see $report/$row.merge.log)" >&2
  rm -rf "$fresh"
  after=$(find "$corpus/$name" -type f | wc -l)

  last=$(tail -n 1 "$report/$row.progress" 2>/dev/null || true)
  read -r _ inputs edges features <<<"${last:-0 0 0 0}"
  final=$(grep -o 'number_of_executed_units: [0-9]*' "$report/$row.log" | tail -n 1 | cut -d' ' -f2 || true)
  [ -n "$final" ] && inputs=$final
  read -r user sys <"$report/$row.time" || { user=0 sys=0; }
  per_wall=$(bc <<<"scale=0; $inputs / $wall")
  per_cpu=$(bc <<<"scale=0; if ($user + $sys > 0) $inputs / ($user + $sys) else 0")
  # The image targets print "DXE image blocks reached: N of M" and the same
  # for PEI as they exit: both images' blocks reached, of how many.
  blocks=$(awk '/^(DXE|PEI) image blocks reached: [0-9]+ of [0-9]+$/ { n[$1] = $(NF - 2); m[$1] = $NF }
                END { for (k in n) { a += n[k]; b += m[k] } if (length(n)) print a "/" b }' "$report/$row.log")
  found=$(find "$report" -maxdepth 1 -type f \( -name "$row-crash-*" -o -name "$row-timeout-*" -o -name "$row-leak-*" \
    -o -name "$row-oom-*" \) | wc -l)
  if [ "$found" -eq 0 ] && [ "$status" -ne 0 ]; then found=1; fi
  findings_total=$((findings_total + found))
  [ -s "$report/$row.progress" ] && plot "$row" "$jobs"
  printf '%-32s %10s %12s %12s %8s %9s %13s %10s %9s\n' "$row" "$inputs" "$per_wall" "$per_cpu" "$edges" "$features" \
    "${blocks:--}" "$((after - before))" "$found" >>"$summary"
}

for name in "${targets[@]}"; do
  campaign "$name" "$jobs" "$name"
done
# The same target once more in fork mode with two workers: what a campaign
# gains from the second processor, in inputs per wall-second.
if [ -n "$fork_target" ]; then
  campaign "$fork_target" 2 "$fork_target-fork2"
fi

{
  echo
  echo "inputs per wall-second = inputs run / wall seconds of the target's run; edges and features as libFuzzer counts them"
  echo "new inputs: added to $corpus/<target> by the merge; findings: inputs in $report (crash-, timeout-, leak-, oom-)"
  echo "plots: $report/<target>.png"
} >>"$summary"
cat "$summary"
[ "$findings_total" -eq 0 ]
